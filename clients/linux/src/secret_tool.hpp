#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/secret_store.hpp"
#include "environment.hpp"
#include "values/core_error.hpp"

namespace zimbrel::client {

using core::CoreError;
using core::Result;

// How `secret-tool` is run.
struct SecretToolSettings {
  std::string program = "secret-tool";  // looked up in PATH
  std::chrono::nanoseconds time_limit = std::chrono::seconds(120);
  // Set for the child only (tests point PATH at a stand-in).
  std::vector<std::pair<std::string, std::string>> env;
};

// What one run yields: each stream's bytes, or the errno of a failed read.
struct SecretToolOutput {
  std::expected<std::string, int> out;
  std::expected<std::string, int> err;
  bool success = false;  // exit status 0
};

// Runs the program with `args`; the input, when given, is the child's whole standard input (a
// secret never goes into the arguments). Failures are SecretStore errors: "cannot start
// secret-tool: {}", the write's system text, or the locked-keyring text after the time limit.
Result<SecretToolOutput> run_secret_tool(const SecretToolSettings& settings,
                                         std::vector<std::string> args,
                                         std::optional<std::string_view> input);

// Device tokens in the desktop keyring, through `secret-tool` under the attributes service
// "com.zimbrel.drive" and account KEY. Each operation runs one child.
class SecretServiceStore final : public core::api::SecretStore {
 public:
  explicit SecretServiceStore(SecretToolSettings settings = {}) : settings_(std::move(settings)) {}

  // The output without its trailing line feeds; none when the tool fails silently (nothing
  // stored). Output that cannot be read or is not UTF-8 is an error, never an empty token.
  Result<std::optional<std::string>> lookup(std::string_view key) const override;
  Result<void> store(std::string_view key, std::string_view secret) const override;
  // A silent failure counts as cleared.
  Result<void> clear(std::string_view key) const override;

  const SecretToolSettings& settings() const { return settings_; }

 private:
  SecretToolSettings settings_;
};

// Whether a Secret Service answers: with no session bus address, the runtime folder must hold
// "bus" before anything runs; then a lookup of the probe key must write nothing on standard
// error, whatever its exit status.
bool secret_service_available(const SecretToolSettings& settings, const EnvLookup& env);

}  // namespace zimbrel::client
