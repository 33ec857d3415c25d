// The daemon: its first lines, its stop by each signal, the connections it takes over and the
// status lines it prints for changes only.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/detail/throw_error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api/core_api.hpp"
#include "api/file_secret_store.hpp"
#include "client_run.hpp"
#include "commands.hpp"
#include "console_text.hpp"
#include "helper_modes.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::client::testing {
namespace {

constexpr std::string_view kElsewhere = "  (daemon running elsewhere)";
constexpr std::string_view kElsewhereLine = "  (daemon running elsewhere)\n";

// The daemon over a CoreApi of the home folder in args[0], run once no descriptor can be opened;
// prints the command's failure text.
int daemon_without_descriptors(const std::vector<std::string>& args) {
  core::api::CoreConfig config;
  config.home = args.at(0);
  config.secret_store = std::make_shared<core::api::FileSecretStore>(config.home / "secrets");
  auto api = core::api::CoreApi::create(
      std::make_unique<zimbrel::common::Runtime>(zimbrel::common::RuntimeOptions{}), config);
  if (!api) return 2;
  {
    // What the failure meets, met once while descriptors are free: in a sanitizer build UBSan
    // reads each vtable it has not seen before through a pipe of its own, and with no
    // descriptor left would report a sound object as broken.
    boost::asio::io_context io{1};
    boost::asio::signal_set signals{io};
    try {
      boost::asio::detail::throw_error(
          boost::system::error_code(EMFILE, boost::system::system_category()), "descriptors");
    } catch (const boost::system::system_error& e) {
      (void)e.code().message();
    }
  }
  // Descriptors are handed out lowest first: below the limit, none is free any more.
  const int lowest_free = ::dup(STDIN_FILENO);
  ::close(lowest_free);
  rlimit before{};
  if (::getrlimit(RLIMIT_NOFILE, &before) != 0) return 3;
  const rlimit limit{static_cast<rlim_t>(lowest_free), before.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  auto done = daemon_command(**api, {});
  if (::setrlimit(RLIMIT_NOFILE, &before) != 0) return 3;
  write_whole(stdout, done ? "done\n" : "error: " + done.error().text + "\n");
  (*api)->shutdown_all_sessions();
  return 0;
}

[[maybe_unused]] const bool kDaemonRegistered =
    register_helper("daemon-without-descriptors", daemon_without_descriptors);

class DaemonTest : public ClientRunTest {
 protected:
  // The status line's beginning for the connection `id`.
  static std::string line_of(const std::string& id) { return id.substr(0, 8) + "  "; }

  // The daemon's next line that `wanted` accepts, skipping others.
  template <typename F>
  static std::string next_line_where(TestChild& daemon, F wanted) {
    for (int i = 0; i < 100; ++i) {
      std::string line = daemon.read_line();
      if (wanted(line)) return line;
    }
    ADD_FAILURE() << "no such line";
    return {};
  }

  // The daemon runs the engine of `id`: a process started now works read-side.
  void expect_engine_in_daemon(const std::string& id) const {
    Outcome status = run({"status", id});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out.rfind(line_of(id), 0), 0u) << status.out;
    EXPECT_TRUE(status.out.ends_with(kElsewhereLine)) << status.out;
  }
};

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
    auto daemon = start_daemon(1, {c.word});
    const std::string line = daemon->read_line();
    EXPECT_EQ(line.rfind(line_of(id), 0), 0u) << line;
    EXPECT_FALSE(line.ends_with(kElsewhere));
    stop_daemon(*daemon, c.signal, c.name, 2);
  }
}

TEST_F(DaemonTest, StartsWithNoConnectionsAndPicksUpOneAddedByAnotherProcess) {
  auto daemon = start_daemon(0);
  // The add-account process holds the engine lock while it runs: the tick's read-side opens are
  // released unprinted. Once it ended, the tick runs the engine here and prints its line.
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  const std::string line = daemon->read_line();
  EXPECT_EQ(line.rfind(line_of(id), 0), 0u) << line;
  EXPECT_FALSE(line.ends_with(kElsewhere)) << line;
  expect_engine_in_daemon(id);
  stop_daemon(*daemon);
}

// A connection whose engine another process ran when the daemon started (another daemon, or
// here a command) is stood by for, said once, and taken over once that process lets go, not left
// read-side until the daemon restarts.
TEST_F(DaemonTest, StandsByOnceForAnEngineHeldElsewhereAndTakesItOver) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  TestChild watcher(options({"status", "--watch"}));
  const std::string watched = watcher.read_line();
  ASSERT_EQ(watched.rfind(line_of(id), 0), 0u) << watched;
  ASSERT_FALSE(watched.ends_with(kElsewhere));

  auto daemon = start_daemon(1);
  EXPECT_EQ(daemon->read_line(),
            line_of(id) +
                "standby: another process runs this connection's engine; this daemon takes over "
                "when it stops");
  EXPECT_TRUE(daemon->read_line().ends_with(kElsewhere));
  watcher.signal(SIGTERM);
  watcher.finish();

  // Whatever the other engine's status did meanwhile, the standby was not said again.
  const std::string line = next_line_where(*daemon, [](const std::string& l) {
    EXPECT_EQ(l.find("standby"), std::string::npos) << l;
    return !l.ends_with(kElsewhere);
  });
  EXPECT_EQ(line.rfind(line_of(id), 0), 0u) << line;
  expect_engine_in_daemon(id);
  stop_daemon(*daemon);
}

// A connection that cannot be opened (its engine.lock a folder) is shown with its failure, at
// the daemon's first tick; once mended, the next tick opens it.
TEST_F(DaemonTest, ShowsAConnectionThatCannotBeOpenedUntilItOpens) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  const auto lock = make_unopenable(id);
  auto daemon = start_daemon(0);
  EXPECT_EQ(daemon->read_line(), line_of(id) + "error    cannot be opened");
  const std::string why = daemon->read_line();
  EXPECT_TRUE(why.starts_with("          last error: database: ")) << why;
  std::filesystem::remove(lock);
  const std::string line = daemon->read_line();
  EXPECT_EQ(line.rfind(line_of(id), 0), 0u) << line;
  EXPECT_EQ(line.find("cannot be opened"), std::string::npos) << line;
  stop_daemon(*daemon);
}

// The memory holds the last tick's statuses only: a status that comes back is printed again.
TEST_F(DaemonTest, PrintsALineOnlyWhenTheStatusChanged) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  auto daemon = start_daemon(1);
  std::string last = daemon->read_line();
  EXPECT_EQ(last.find("paused"), std::string::npos) << last;
  auto paused = [&](const std::string& l) { return l.rfind(line_of(id) + "paused  ", 0) == 0; };
  // The first sync may still change the status on its own; what never comes is a line that
  // repeats the one before it.
  auto next_changed = [&](auto wanted) {
    for (int i = 0; i < 100; ++i) {
      std::string line = daemon->read_line();
      EXPECT_NE(line, last);
      last = line;
      if (wanted(line)) return line;
    }
    ADD_FAILURE() << "no such line";
    return std::string{};
  };
  Outcome pause = run({"pause"});
  ASSERT_EQ(pause.status, 0) << pause.err;
  EXPECT_TRUE(paused(next_changed(paused)));
  Outcome resume = run({"resume"});
  ASSERT_EQ(resume.status, 0) << resume.err;
  const std::string resumed = next_changed([&](const auto& l) { return !paused(l); });
  EXPECT_EQ(resumed.rfind(line_of(id), 0), 0u) << resumed;
  // Paused again: the same status as two changes ago, printed again.
  pause = run({"pause"});
  ASSERT_EQ(pause.status, 0) << pause.err;
  EXPECT_TRUE(paused(next_changed(paused)));
  stop_daemon(*daemon);
}

TEST_F(DaemonTest, StatusWatchRepeatsUntilStoppedFromOutside) {
  const std::string id = add_account("A", "one");
  ASSERT_FALSE(id.empty());
  TestChild watcher(options({"status", id.substr(0, 2), "--watch"}));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(watcher.read_line().rfind(line_of(id), 0), 0u) << i;
  }
  watcher.signal(SIGTERM);
  const int status = watcher.finish();
  EXPECT_TRUE(WIFSIGNALED(status));
}

// The signal runtime comes first: when it cannot be built, nothing is printed and the command
// fails with the set-up text.
TEST_F(DaemonTest, SignalHandlingThatCannotBeSetUpFailsTheCommand) {
  std::filesystem::create_directories(home());
  TestChild child(TestChild::helper("daemon-without-descriptors", {home().string()}));
  const int status = child.finish();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << child.error_output();
  EXPECT_EQ(child.rest_of_output(), "error: signal handling: Too many open files\n");
}

}  // namespace
}  // namespace zimbrel::client::testing
