#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::client {

// Reads one environment variable: its bytes, or none when it is not set at all (set but empty
// is the empty text). The client reads its environment only through one of these, so tests can
// hand it their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process's own environment.
EnvLookup process_environment();

// The account's password for add-account, instead of a prompt.
inline constexpr std::string_view kPasswordVariable = "ZIMBREL_DRIVE_PASSWORD";
// Every variable the client reads a secret from: its children (secret-tool, stty, systemctl)
// never get them.
inline constexpr std::array<std::string_view, 1> kSecretVariables = {kPasswordVariable};

}  // namespace zimbrel::client
