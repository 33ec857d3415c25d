#include "service_command.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "console_text.hpp"
#include "service_unit.hpp"
#include "text_file.hpp"

namespace zimbrel::client {
namespace {

constexpr std::string_view kUsage = "usage: zimbrel-drive-client service install|uninstall|status";

std::expected<std::filesystem::path, std::string> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  return path;
}

std::expected<void, std::string> install(const ServiceSettings& settings,
                                         const std::filesystem::path& folder) {
  auto exe = running_executable();
  if (!exe) return std::unexpected(exe.error());
  // Checked before anything is written.
  auto exec_start = quote_exec_start(unit_program(settings.env, *exe).native());
  if (!exec_start) return std::unexpected(exec_start.error());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return std::unexpected(system_text(ec.value()));
  const auto unit = folder / kUnitName;
  if (auto written = write_text_file(unit, unit_text(*exec_start)); !written) {
    return std::unexpected(system_text(written.error()));
  }
  if (auto done = run_systemctl(settings, {"daemon-reload"}); !done) return done;
  if (auto done = run_systemctl(settings, {"enable", "--now", std::string(kUnitName)}); !done) {
    return done;
  }
  write_whole(stdout, fmt::format("installed {} and started it\nlogs: journalctl --user -u {} -f\n",
                                  printable(unit.native()), kUnitName));
  return {};
}

std::expected<void, std::string> uninstall(const ServiceSettings& settings,
                                           const std::filesystem::path& folder) {
  // The unit may be neither installed nor loaded.
  (void)run_systemctl(settings, {"disable", "--now", std::string(kUnitName)});
  const auto unit = folder / kUnitName;
  if (::unlink(unit.c_str()) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  if (auto done = run_systemctl(settings, {"daemon-reload"}); !done) return done;
  write_whole(stdout, fmt::format("removed {}\n", printable(unit.native())));
  return {};
}

}  // namespace

ChildCommand systemctl_command(const ServiceSettings& settings) {
  ChildCommand command{settings.systemctl, {"--user"}, settings.child_env};
  if (!settings.env("XDG_RUNTIME_DIR")) {
    struct stat self {};
    if (::stat(settings.proc_self.c_str(), &self) == 0) {
      auto runtime = settings.run_user / std::to_string(self.st_uid);
      struct stat bus {};
      if (::stat((runtime / "bus").c_str(), &bus) == 0) {
        command.env.emplace_back("XDG_RUNTIME_DIR", runtime.native());
      }
    }
  }
  return command;
}

std::expected<void, std::string> run_systemctl(const ServiceSettings& settings,
                                               const std::vector<std::string>& words) {
  ChildCommand command = systemctl_command(settings);
  command.args.insert(command.args.end(), words.begin(), words.end());
  auto status = run_inherited(command);
  if (!status) {
    if (status.error().kind == RunFailure::Kind::CannotStart) {
      return std::unexpected("cannot run systemctl: " + status.error().system_text());
    }
    return std::unexpected(status.error().system_text());
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(fmt::format("systemctl --user {} failed", fmt::join(words, " ")));
  }
  return {};
}

std::expected<void, std::string> run_service_command(const ServiceSettings& settings,
                                                     const std::vector<std::string>& words) {
  const std::string word = words.empty() ? "" : words.front();
  if (word == "status") {
    // Shown, never judged: no unit, or no systemctl at all, is still a status.
    (void)run_systemctl(settings, {"status", "--no-pager", std::string(kUnitName)});
    return {};
  }
  if (word != "install" && word != "uninstall") return std::unexpected(std::string(kUsage));
  auto folder = unit_folder(settings.env);
  if (!folder) return std::unexpected(folder.error());
  return word == "install" ? install(settings, *folder) : uninstall(settings, *folder);
}

}  // namespace zimbrel::client
