// A device the server no longer accepts, as two processes see it: the daemon whose engine met
// the revocation, and a later process that did not.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "api/revocation.hpp"
#include "client_run.hpp"

namespace zimbrel::client::testing {
namespace {

constexpr std::string_view kRevokedElsewhere = "  (daemon running elsewhere)";

class RevokedTest : public ClientRunTest {
 protected:
  std::string device_id(const std::string& name) const {
    for (const auto& device : server_.devices()) {
      if (device.name == name) return device.id;
    }
    return {};
  }
  static std::string last_error_line() {
    return "\n          last error: " + std::string(core::api::kRevokedConnectionText) + "\n";
  }
  static std::string command_failure() {
    return error_line("server: UNAUTHORIZED: " + std::string(core::api::kRevokedConnectionText));
  }
  // `status` shows the revocation, with the suffix of an engine elsewhere or without it.
  void expect_revoked_status(bool elsewhere) const {
    Outcome status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_NE(status.out.find("  error    up "), std::string::npos) << status.out;
    EXPECT_EQ(status.out.find(kRevokedElsewhere) != std::string::npos, elsewhere) << status.out;
    EXPECT_TRUE(status.out.ends_with(last_error_line())) << status.out;
  }
  // The engine commands fail with the revocation.
  void expect_engine_commands_refused() const {
    const std::vector<std::vector<std::string>> commands = {{"sync-now"}, {"sync-now", "--wait"}};
    for (const auto& words : commands) {
      SCOPED_TRACE(words.back());
      Outcome o = run(words);
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_EQ(o.err, command_failure());
    }
  }
};

TEST_F(RevokedTest, EveryProcessShowsItAndRefusesEngineCommands) {
  add_account("A", "device-a");
  auto daemon = start_daemon(1);
  ASSERT_TRUE(server_.wait_for_ws_auth(1));
  server_.revoke_device(device_id("device-a"));
  // The daemon's engine met it: its status turns to error, with the same last error as every
  // other process shows (a line between the error's text and the engine's stop may come first).
  const std::string shown_error = last_error_line().substr(1, last_error_line().size() - 2);
  std::string before;
  bool shown = false;
  for (int i = 0; i < 100 && !shown; ++i) {
    const std::string line = daemon->read_line();
    if (line.empty()) break;  // no line within the bound
    shown = line == shown_error && before.find("  error    up ") != std::string::npos;
    before = line;
  }
  EXPECT_TRUE(shown);

  // Another process while the daemon holds the connection.
  expect_revoked_status(true);
  expect_engine_commands_refused();
  daemon->signal(SIGTERM);
  const int status = daemon->finish();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Later processes take the engine lock and have no engine: nobody runs it elsewhere.
  expect_revoked_status(false);
  expect_engine_commands_refused();
}

}  // namespace
}  // namespace zimbrel::client::testing
