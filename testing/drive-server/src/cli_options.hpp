// The command line of zimbrel-test-server.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

struct CliAccount {
  std::string email;
  std::string password;
  std::optional<std::string> totp;
};

struct CliOptions {
  std::uint16_t port = 0;
  std::vector<CliAccount> users;
  ServerLimits limits;
};

// The arguments after the program name; on failure, the one line for standard error.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string_view> args);

}  // namespace zimbrel::testing::drive_server
