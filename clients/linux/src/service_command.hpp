#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "child_process.hpp"
#include "environment.hpp"

namespace zimbrel::client {

// What the service command reads from its surroundings; tests replace the parts.
struct ServiceSettings {
  EnvLookup env = process_environment();
  std::string systemctl = "systemctl";
  // Set for every systemctl child (tests point PATH at a stand-in).
  std::vector<std::pair<std::string, std::string>> child_env;
  // Where the user's runtime folder is looked for when XDG_RUNTIME_DIR is not set.
  std::filesystem::path run_user = "/run/user";
  std::filesystem::path proc_self = "/proc/self";
};

// `systemctl --user` ready for further words. Without XDG_RUNTIME_DIR in our environment, the
// child gets run_user/{owner of proc_self} as XDG_RUNTIME_DIR when "bus" exists there.
ChildCommand systemctl_command(const ServiceSettings& settings);

// Runs `systemctl --user WORDS` with our standard streams and waits. Fails with "cannot run
// systemctl: {}" or "systemctl --user {} failed" (the words joined by spaces).
std::expected<void, std::string> run_systemctl(const ServiceSettings& settings,
                                               const std::vector<std::string>& words);

// `service install|uninstall|status`, the words after "service". Install writes the unit
// and enables it now; uninstall disables it (its failure ignored), removes the unit and reloads;
// status shows systemctl's status and always succeeds. Results are printed on standard output;
// a failure is returned as its text.
std::expected<void, std::string> run_service_command(const ServiceSettings& settings,
                                                     const std::vector<std::string>& words);

}  // namespace zimbrel::client
