// The daemon: its first lines, its stop by each signal, and the connections it takes over.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "client_run.hpp"

namespace zimbrel::client::testing {
namespace {

constexpr std::string_view kElsewhere = "  (daemon running elsewhere)";
constexpr std::string_view kElsewhereLine = "  (daemon running elsewhere)\n";

bool ends_with(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

using DaemonTest = ClientRunTest;

TEST_F(DaemonTest, EachStopSignalEndsItOnceEvenWhenSentTwice) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::string word;
    int signal;
    std::string name;
  } cases[] = {
      {"daemon", SIGTERM, "SIGTERM"}, {"run", SIGINT, "SIGINT"}, {"daemon", SIGHUP, "SIGHUP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestChild daemon(options({c.word, "ignored", "--words"}));
    EXPECT_EQ(daemon.read_line(), "syncing 1 connection(s); stop with Ctrl-C or SIGTERM");
    const std::string line = daemon.read_line();
    EXPECT_EQ(line.rfind(id.substr(0, 8) + "  ", 0), 0u) << line;
    EXPECT_FALSE(ends_with(line, kElsewhere));
    daemon.signal(c.signal);
    daemon.signal(c.signal);
    EXPECT_EQ(daemon.read_line(), c.name + ": stopping");
    const int status = daemon.finish();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(daemon.rest_of_output(), "");
  }
}

TEST_F(DaemonTest, StartsWithNoConnectionsAndPicksUpOneAddedByAnotherProcess) {
  TestChild daemon(options({"daemon"}));
  EXPECT_EQ(daemon.read_line(), "syncing 0 connection(s); stop with Ctrl-C or SIGTERM");
  // The add-account process holds the engine lock while it runs; once it ended, the daemon's
  // tick runs the engine here and prints the new connection's line.
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  std::string line;
  do {
    line = daemon.read_line();
  } while (ends_with(line, kElsewhere));
  EXPECT_EQ(line.rfind(id.substr(0, 8) + "  ", 0), 0u) << line;
  Outcome status = run({"status"});
  EXPECT_TRUE(ends_with(status.out, kElsewhereLine)) << status.out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.read_line(), "SIGTERM: stopping");
  EXPECT_EQ(WEXITSTATUS(daemon.finish()), 0);
}

TEST_F(DaemonTest, PrintsALineOnlyWhenTheStatusChanged) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  TestChild daemon(options({"daemon"}));
  EXPECT_EQ(daemon.read_line(), "syncing 1 connection(s); stop with Ctrl-C or SIGTERM");
  const std::string first = daemon.read_line();
  EXPECT_EQ(first.find("paused"), std::string::npos) << first;
  Outcome paused = run({"pause"});
  ASSERT_EQ(paused.status, 0) << paused.err;
  // The next line is the change, not a repeat of the unchanged status.
  const std::string changed = daemon.read_line();
  EXPECT_EQ(changed.rfind(id.substr(0, 8) + "  paused  ", 0), 0u) << changed;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.read_line(), "SIGTERM: stopping");
  EXPECT_EQ(WEXITSTATUS(daemon.finish()), 0);
}

TEST_F(DaemonTest, StatusWatchRepeatsUntilStoppedFromOutside) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  TestChild watcher(options({"status", id.substr(0, 2), "--watch"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(watcher.read_line().rfind(id.substr(0, 8) + "  ", 0), 0u) << i;
  }
  watcher.signal(SIGTERM);
  const int status = watcher.finish();
  EXPECT_TRUE(WIFSIGNALED(status));
}

// A connection whose engine another process ran when the daemon started is taken over once
// that process lets go, not left read-side until the daemon restarts.
TEST_F(DaemonTest, TakesOverAnEngineHeldElsewhereAtItsStart) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  TestChild watcher(options({"status", "--watch"}));
  const std::string watched = watcher.read_line();
  ASSERT_EQ(watched.rfind(id.substr(0, 8), 0), 0u) << watched;
  ASSERT_FALSE(ends_with(watched, kElsewhere));

  TestChild daemon(options({"daemon"}));
  EXPECT_EQ(daemon.read_line(), "syncing 1 connection(s); stop with Ctrl-C or SIGTERM");
  EXPECT_TRUE(ends_with(daemon.read_line(), kElsewhere));
  watcher.signal(SIGTERM);
  watcher.finish();

  std::string line;
  do {
    line = daemon.read_line();
  } while (ends_with(line, kElsewhere));
  EXPECT_EQ(line.rfind(id.substr(0, 8) + "  ", 0), 0u) << line;
  Outcome status = run({"status"});
  EXPECT_TRUE(ends_with(status.out, kElsewhereLine)) << status.out;
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.read_line(), "SIGTERM: stopping");
  EXPECT_EQ(WEXITSTATUS(daemon.finish()), 0);
}

}  // namespace
}  // namespace zimbrel::client::testing
