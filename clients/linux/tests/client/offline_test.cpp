// The built executable while its server holds every request, as a server that accepts and never
// answers does: the daemon stops on a signal and the short commands end, neither waiting for an
// answer.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_run.hpp"

namespace zimbrel::client::testing {
namespace {

using zimbrel::testing::drive_server::Fault;
using zimbrel::testing::drive_server::kAlways;

// A failure bound for the child's end, not a timing.
constexpr std::chrono::seconds kEndBound{30};

class OfflineTest : public ClientRunTest {
 protected:
  TestChild::Options real(const std::vector<std::string>& words) const {
    TestChild::Options o = options(words);
    o.argv = {client_exe()};
    o.argv.insert(o.argv.end(), words.begin(), words.end());
    return o;
  }
  // From now on every request waits until the rule goes.
  int hold_everything() { return server_.add_fault({.times = kAlways, .fault = Fault::held()}); }
  bool held_one(int rule) {
    return server_.wait_until([&] { return server_.fault_hits(rule) > 0; });
  }
};

TEST_F(OfflineTest, TheDaemonStopsOnASignalWhileItsFirstRequestIsHeld) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}};
  add_account("A", "device-a");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int rule = hold_everything();
    TestChild daemon(real({"daemon"}));
    EXPECT_EQ(daemon.read_line(), "syncing 1 connection(s); stop with Ctrl-C or SIGTERM");
    ASSERT_TRUE(held_one(rule));
    daemon.signal(c.signal);
    EXPECT_EQ(daemon.read_line(), fmt::format("{}: stopping", c.name));
    const int status = daemon.finish(kEndBound);
    server_.remove_fault(rule);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

TEST_F(OfflineTest, ShortCommandsEndWhileEveryRequestIsHeld) {
  const std::string id = add_account("A", "device-a");
  const int rule = hold_everything();
  const std::vector<std::vector<std::string>> commands = {
      {"list"},
      {"status"},
      {"pause"},
      {"resume"},
      {"mode", id, "all-local"},
      {"exclusions", id, "show"},
      {"conflicts"},
  };
  for (const auto& words : commands) {
    SCOPED_TRACE(words.front());
    TestChild child(real(words));
    const int status = child.finish(kEndBound);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child.error_output();
  }
  server_.remove_fault(rule);
}

}  // namespace
}  // namespace zimbrel::client::testing
