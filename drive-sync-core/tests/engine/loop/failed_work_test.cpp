// Work a failure left undone is taken up again by the engine itself, whatever the push channel
// does: a pull that failed while the channel stays connected, and what the state database refused
// to record. The run loop with its real actions, fed push events by the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/base/engine_command.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "remote/push_event.hpp"
#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
namespace ds = zimbrel::testing::drive_server;
namespace push = remote::push;
using zimbrel::testing::eventually;

constexpr const char* kRefuseItems =
    "CREATE TRIGGER refuse BEFORE INSERT ON items "
    "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END";

class FailedWorkTest : public testing::PersonalSpaceTest {
 protected:
  void SetUp() override {
    PersonalSpaceTest::SetUp();
    if (HasFatalFailure()) return;
    start_loop();
    ASSERT_TRUE(wait_idle());
    // The push channel connects: its pass takes the space whole.
    const std::size_t since = turns();
    ASSERT_TRUE(send_push(push::Connected{}));
    ASSERT_TRUE(rested_after(since));
    ASSERT_EQ(value("SELECT count(*) FROM spaces WHERE synced_once = 1"), 1);
    ASSERT_TRUE(paths_taken());  // the space's folder, made by the pass
  }
  // Moves the clock on until the paths the watcher reported are all taken by a scan (or dropped).
  bool paths_taken() {
    for (int i = 0; i < 20; ++i) {
      if (!eventually([&] { return !wake().busy.load(); })) return false;
      if (!wake().local_changes_pending.load()) return true;
      const std::size_t since = turns();
      clock_->advance(1s);
      if (!rested_after(since)) return false;
    }
    return false;
  }
  std::size_t feed_requests() const { return server_.requests("GET", "/spaces/*/changes").size(); }
  // The space's newest change, announced as the push channel would.
  bool announce() {
    const auto space = server_.space(space_);
    return send_push(push::Message{
        remote::SpaceChanged{*Uuid::parse(space_), space ? space->changelog_seq : 0}});
  }
  std::int64_t items_named(const std::string& name) {
    return value("SELECT count(*) FROM items WHERE name = '" + name + "'");
  }
  // The loop began a selection after `since` and is not busy: what it was handed is handled. (The
  // watcher may hold a debounce deadline of the engine's own writes besides the tick.)
  bool rested_after(std::size_t since) {
    return eventually([&] { return turns() > since && !wake().busy.load(); });
  }
  // Moves the clock on a tick at a time, for at most `limit` of the clock, each once the loop has
  // handled the last or waits on the clock itself (its requests' backoff after the failures);
  // whether `ready` came first.
  bool ticking_until_within(const std::function<bool()>& ready, std::chrono::seconds limit) {
    for (std::chrono::seconds passed{0}; !ready(); passed += 2s) {
      if (passed >= limit) return false;
      const std::size_t since = turns();
      clock_->advance(2s);
      const bool moved_on = eventually([&] {
        const bool busy = wake().busy.load();
        return (turns() > since && !busy) || (busy && clock_->sleepers() > 0);
      });
      if (!moved_on) return false;
    }
    return true;
  }
  // A file made here while the state database refuses new items.
  void make_while_refused(const std::string& name) {
    ASSERT_TRUE(other_conn().execute_batch(kRefuseItems));
    std::ofstream(at(name), std::ios::binary) << "made while the disk was full";
  }
  // The scan that found `name` failed: the database refused it.
  void scan_refused(const std::string& name) {
    const auto error = wake().last_error();
    ASSERT_TRUE(error && error->find("disk is full") != std::string::npos)
        << "the scan did not fail: " << error.value_or("no error");
    ASSERT_EQ(items_named(name), 0);
  }
  // A file made while the database refuses: the scan of its path fails.
  void made_while_refused(const std::string& name) {
    make_while_refused(name);
    ASSERT_TRUE(eventually([&] { return wake().local_changes_pending.load(); }));
    ASSERT_TRUE(paths_taken());
    scan_refused(name);
  }
};

// A 503 on the change feed while the push channel stays up: no push event comes again for what
// the pull missed, so the pull is retried with the backoff on the engine's own.
TEST_F(FailedWorkTest, APullThatFailedRunsAgainWhilePushStaysConnected) {
  const int rule = server_.add_fault({.method = "GET",
                                      .path = "/spaces/*/changes",
                                      .times = ds::kAlways,
                                      .fault = ds::Fault::error(503, "UNAVAILABLE")});
  server_.create_file(root_node_, "late.txt", "from the desktop", {.device_id = other_.id});
  ASSERT_TRUE(announce());
  // The client's own attempts wait on its backoff: the clock moves until they are spent.
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(rule) >= 3 && !wake().busy.load(); }));
  server_.remove_fault(rule);
  ASSERT_EQ(items_named("late.txt"), 0);

  EXPECT_TRUE(ticking_until_within([&] { return items_named("late.txt") == 1; }, 1200s))
      << "the failed pull never ran again";
  EXPECT_TRUE(wake().push_connected.load());
}

// A file made while the state database refused to record it is found once the database answers
// again, by a full pass with a full scan, long before the hourly scan.
TEST_F(FailedWorkTest, WhatTheDatabaseRefusedIsFoundOnceItAnswersAgain) {
  made_while_refused("made.txt");
  ASSERT_TRUE(other_conn().execute_batch("DROP TRIGGER refuse"));

  EXPECT_TRUE(ticking_until_within(
      [&] {
        return value(
                   "SELECT count(*) FROM items i JOIN queue_upload q ON q.item_id = i.id "
                   "WHERE i.name = 'made.txt'") == 1;
      },
      1200s))
      << "the file was never recorded" << dump();
}

// While the database refuses, a push event's pull would fail as the scan did (on a full disk,
// making and removing a page's placeholders each time): it is left to the pass owed for the
// database error, which brings the change once the database answers.
TEST_F(FailedWorkTest, WhileTheDatabaseRefusesPushEventsPullNothing) {
  // Found by the full scan of a sync asked for, not by moving the clock on to the scan of its
  // path: until the database answers only the test's events move the loop, as a tick left due
  // could run the owed pass and its pull.
  ASSERT_NO_FATAL_FAILURE(make_while_refused("made.txt"));
  ASSERT_TRUE(send_command(EngineCommand::SyncNow));
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  ASSERT_NO_FATAL_FAILURE(scan_refused("made.txt"));
  const std::size_t feed = feed_requests();
  server_.create_file(root_node_, "late.txt", "from the desktop", {.device_id = other_.id});
  ASSERT_TRUE(announce());
  // Push events are handled in order: once the channel's drop is seen, the change was handled.
  ASSERT_TRUE(send_push(push::Disconnected{}));
  ASSERT_TRUE(eventually([&] { return !wake().push_connected.load(); }));
  EXPECT_EQ(feed_requests(), feed) << "the push event pulled";

  // Sooner than the fallback pass of a dropped channel: the owed pass brings the change.
  ASSERT_TRUE(other_conn().execute_batch("DROP TRIGGER refuse"));
  EXPECT_TRUE(ticking_until_within(
      [&] { return items_named("late.txt") == 1 && items_named("made.txt") == 1; },
      kFallbackPassAfter - kTickPeriod))
      << dump();
}

}  // namespace
}  // namespace zimbrel::core::engine
