// The command line of zimbrel-test-server.
#pragma once

#include <chrono>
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
  // --ws-ping-ms: how often authenticated websockets get a JSON ping; 0 sends none. Benchmarks
  // that step a fake clock faster than real time set it short. None keeps the server's default.
  std::optional<std::chrono::milliseconds> ws_ping_interval;
  // --threads: threads serving the connections, 1 to 64; 0 (the default) lets the server choose.
  std::size_t threads = 0;
  // --control: the path of a Unix socket that takes control requests (see the executable).
  std::optional<std::string> control;
  // -h or --help among the words: print cli_usage() and serve nothing.
  bool help = false;
};

// What --help prints, every line ended by a line feed.
std::string_view cli_usage();

// The arguments after the program name; on failure, the one line for standard error. A word
// asking for help wins over every other word, a wrong one included.
std::expected<CliOptions, std::string> parse_cli(std::span<const std::string_view> args);

}  // namespace zimbrel::testing::drive_server
