// zimbrel-test-server: the test drive server on its own, for manual runs, benchmarks and
// end-to-end checks. With --help it prints its usage. Prints its base URL as the first line, then
// serves until SIGINT or SIGTERM. At each SIGUSR1 it prints one line of what it received so far:
//   requests N chunk_puts N chunk_bytes N json_bytes N
// With --control PATH it takes control requests on a Unix socket there (control_commands.hpp):
// team spaces, membership and fault rules for tests that drive it from another process.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "cli_options.hpp"
#include "control_commands.hpp"
#include "control_socket.hpp"
#include "drive_server.hpp"

namespace ds = zimbrel::testing::drive_server;

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const auto options = ds::parse_cli(args);
  if (!options) {
    std::fprintf(stderr, "%s\n", options.error().c_str());
    return 2;
  }
  if (options->help) {
    const std::string_view usage = ds::cli_usage();
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  // Blocked before any thread starts, so that every thread inherits the mask and sigwait
  // below is the only taker.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    ds::Options server_options;
    server_options.port = options->port;
    server_options.limits = options->limits;
    if (options->ws_ping_interval) server_options.ws_ping_interval = *options->ws_ping_interval;
    server_options.threads = options->threads;
    server_options.record_requests = false;  // nobody reads the log of a standalone run
    ds::DriveServer server(server_options);
    std::vector<ds::UserInfo> users;
    for (const auto& user : options->users) {
      users.push_back(server.add_user(user.email, user.password, user.totp));
    }
    ds::ControlCommands control(server, std::move(users));
    std::unique_ptr<ds::ControlSocket> control_socket;
    if (options->control) {
      control_socket = std::make_unique<ds::ControlSocket>(
          *options->control, [&control](std::string_view line) { return control.run(line); });
    }
    std::printf("%s\n", server.base_url().c_str());
    std::fflush(stdout);
    int signal = 0;
    while (sigwait(&signals, &signal) == 0 && signal == SIGUSR1) {
      const ds::Traffic t = server.traffic();
      std::printf("requests %llu chunk_puts %llu chunk_bytes %llu json_bytes %llu\n",
                  static_cast<unsigned long long>(t.requests),
                  static_cast<unsigned long long>(t.chunk_puts),
                  static_cast<unsigned long long>(t.chunk_bytes),
                  static_cast<unsigned long long>(t.json_bytes));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zimbrel-test-server: %s\n", e.what());
    return 1;
  }
  return 0;
}
