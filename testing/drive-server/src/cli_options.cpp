/*
 * Turns the words of the command line into a CliOptions, or into one line of error text at the
 * first mistake. A first pass looks only for a request for help; the second takes the words in
 * pairs of flag and value. Account flags depend on order, since a password or code belongs to the
 * latest user before it. Whether each user got a password can be judged only after the last word.
 */
#include "cli_options.hpp"

#include <fmt/format.h>

#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Gives the std::unexpected that parse_cli returns directly, with the program's name in front of
// the text.
std::unexpected<std::string> bad(std::string text) {
  return std::unexpected(fmt::format("zimbrel-test-server: {}", text));
}

// Refuses what does not fit instead of cutting it down: 4294967295 passes, 4294967296 gives none.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  const auto v = parse_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::string_view cli_usage() {
  return "usage: zimbrel-test-server [--port N] [--user EMAIL --password PW [--totp CODE]]...\n"
         "                           [--chunk-params MIN,AVG,MAX] [--max-file-size BYTES]\n"
         "                           [--ws-ping-ms MS] [--threads N] [--control SOCKET]\n"
         "Serves the drive API on 127.0.0.1 (port 0: a free one) and prints its base URL first.\n"
         "SIGUSR1 prints what it received so far; SIGINT or SIGTERM stops it.\n";
}

std::expected<CliOptions, std::string> parse_cli(std::span<const std::string_view> args) {
  CliOptions out;
  // This pass does not tell flags from values, so "--user --help" asks for help too. What is
  // returned then holds defaults apart from help.
  for (std::string_view word : args) {
    if (word == "--help" || word == "-h") {
      out.help = true;
      return out;
    }
  }
  // Runs parallel to out.users, one entry for each account. It tells an empty password that was
  // given from one that was never given.
  std::vector<bool> has_password;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view flag = args[i];
    const bool known = flag == "--port" || flag == "--user" || flag == "--password" ||
                       flag == "--totp" || flag == "--chunk-params" || flag == "--max-file-size" ||
                       flag == "--ws-ping-ms" || flag == "--threads" || flag == "--control";
    if (!known) return bad(fmt::format("unknown argument {}", flag));
    if (i + 1 >= args.size()) return bad(fmt::format("{} needs a value", flag));
    // Steps over the value, so the loop's own increment lands on the next flag. The value is taken
    // whatever it looks like, even if it starts with dashes.
    const std::string_view value = args[++i];
    if (flag == "--port") {
      const auto port = parse_u64(value);
      if (!port || *port > 65535) return bad("--port must be a number from 0 to 65535");
      out.port = static_cast<std::uint16_t>(*port);
    } else if (flag == "--user") {
      if (value.empty()) return bad("--user needs an e-mail address");
      out.users.push_back({std::string(value), {}, {}});
      has_password.push_back(false);
    } else if (flag == "--password" || flag == "--totp") {
      if (out.users.empty()) return bad(fmt::format("{} must follow a --user", flag));
      CliAccount& user = out.users.back();
      if (flag == "--password") {
        if (has_password.back()) return bad(fmt::format("--user {} has two passwords", user.email));
        user.password = std::string(value);
        has_password.back() = true;
      } else {
        if (user.totp) return bad(fmt::format("--user {} has two --totp codes", user.email));
        user.totp = std::string(value);
      }
    } else if (flag == "--chunk-params") {
      const auto c1 = value.find(',');
      // Without a first comma c2 becomes npos as well, so the single test below covers both. For
      // "1024,4096,16384" c1 is 4 and c2 is 9, and avg is the 9 - 4 - 1 = 4 characters from
      // position 5.
      const auto c2 = c1 == std::string_view::npos ? c1 : value.find(',', c1 + 1);
      std::optional<std::uint32_t> min, avg, max;
      if (c2 != std::string_view::npos) {
        min = parse_u32(value.substr(0, c1));
        avg = parse_u32(value.substr(c1 + 1, c2 - c1 - 1));
        max = parse_u32(value.substr(c2 + 1));
      }
      if (!min || !avg || !max) return bad("--chunk-params must be MIN,AVG,MAX in bytes");
      out.limits.chunk_min = *min;
      out.limits.chunk_avg = *avg;
      out.limits.chunk_max = *max;
    } else if (flag == "--ws-ping-ms") {
      const auto ms = parse_u32(value);
      if (!ms) return bad("--ws-ping-ms must be a number of milliseconds");
      out.ws_ping_interval = std::chrono::milliseconds(*ms);
    } else if (flag == "--control") {
      if (value.empty()) return bad("--control needs a socket path");
      out.control = std::string(value);
    } else if (flag == "--threads") {
      const auto n = parse_u32(value);
      // Zero is the field's default and lets the server choose, but it cannot be asked for by
      // flag.
      if (!n || *n < 1 || *n > 64) return bad("--threads must be a number from 1 to 64");
      out.threads = *n;
    } else {
      // Reached by --max-file-size only because every other known flag has a branch above. A flag
      // added to the known list without its own branch would end up here.
      const auto size = parse_u64(value);
      if (!size) return bad("--max-file-size must be a number of bytes");
      out.limits.max_file_size = *size;
    }
  }
  // Has to wait for the end, because a --totp may stand between a --user and its --password.
  for (std::size_t i = 0; i < out.users.size(); ++i) {
    if (!has_password[i])
      return bad(fmt::format("--user {} has no --password", out.users[i].email));
  }
  return out;
}

}  // namespace zimbrel::testing::drive_server
