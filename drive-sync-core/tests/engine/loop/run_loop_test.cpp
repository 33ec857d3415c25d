// The run loop alone: its start-up, its selection and the branches other than tick and push.

#include "engine/loop/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>

#include "engine_test.hpp"
#include "remote/client.hpp"
#include "watch_limit.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::eventually;
using zimbrel::testing::RecordingActions;
using zimbrel::testing::WatchLimit;

// inotify instances open in this process.
std::size_t inotify_instances() {
  std::size_t n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).native() == "anon_inode:inotify") ++n;
  }
  return n;
}

class RunLoopTest : public zimbrel::testing::EngineTest {
 protected:
  // Makes a file outside the sync root and moves it in: one event for the watcher.
  void move_in(const std::string& name) {
    const std::filesystem::path outside = dir_ / name;
    { std::ofstream(outside) << "x"; }
    std::filesystem::rename(outside, sync_root_ / name);
  }
  // Starts the next tick and holds it at its lease reconciliation: what is sent meanwhile waits
  // together.
  // Returns whether the tick was reached; release("reconcile_leases") lets it go on.
  bool hold_a_tick() {
    actions_->hold("reconcile_leases");
    const std::size_t ticks = actions_->count("reconcile_leases");
    clock_->advance(std::chrono::seconds(2));
    return actions_->wait_for("reconcile_leases", ticks + 1);
  }
  // The names called since the last look.
  std::vector<std::string> fresh_names() {
    auto all = actions_->names();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  std::size_t seen_ = 0;
};

TEST_F(RunLoopTest, StartsUpInOrderThenTicksAtOnce) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->names(),
            (std::vector<std::string>{"clean_internal_tmp", "reload_policy_pass",
                                      "check_dehydrate_due", "reconcile_leases"}));
  EXPECT_EQ(sink_->statuses().size(), 1u) << "the first tick reports the status";
}

TEST_F(RunLoopTest, AReloadPassThatFailsAbnormallyCountsAsCancelled) {
  actions_->script_throw("reload_policy_pass");
  start_loop();
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->names(),
            (std::vector<std::string>{"clean_internal_tmp", "reload_policy_pass",
                                      "check_dehydrate_due", "reconcile_leases"}));
  fresh_names();
  actions_->script_throw("reload_policy_pass");
  ASSERT_TRUE(send_command(EngineCommand::Reload));
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fresh_names(), (std::vector<std::string>{"reload_policy_pass", "check_dehydrate_due"}))
      << "the loop goes on";
  EXPECT_EQ(wake().last_error(), std::nullopt) << "a cancellation is not reported";
}

TEST_F(RunLoopTest, WatchesOnlyWhenTheAdapterWorksOnPaths) {
  const struct {
    const char* name;
    bool works_on_paths;
    bool root_exists;
    bool watching;
  } cases[] = {
      {"paths", true, true, true},
      {"no root to watch", true, false, false},
      {"no paths", false, true, false},
  };
  const std::size_t before = inotify_instances();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->set_works_on_paths(c.works_on_paths);
    if (!c.root_exists) std::filesystem::remove(sync_root_);
    start_loop();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(inotify_instances(), before + (c.watching ? 1 : 0));
    stop_loop();
    EXPECT_EQ(inotify_instances(), before) << "the watcher goes with the loop";
    std::filesystem::create_directories(sync_root_);
    context_.shutdown = common::Shutdown();
  }
}

TEST_F(RunLoopTest, CommandsDoTheirWorkWhileBusyAndAreCounted) {
  exec(
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
      "(1, 1, x'00', x'01', 9000000000000000)");
  start_loop();
  ASSERT_TRUE(wait_idle());
  const struct {
    EngineCommand command;
    std::vector<std::string> actions;
    bool wakes;
    bool maintenance_after_reload;  // the pass is told that a reload's pass ran since the tick
  } cases[] = {
      {EngineCommand::SyncNow, {"full_pass scan", "run_maintenance"}, false, false},
      {EngineCommand::Reload, {"reload_policy_pass", "check_dehydrate_due"}, true, false},
      {EngineCommand::SyncNow, {"full_pass scan", "run_maintenance"}, false, true},
      {EngineCommand::Hydrate, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    fresh_names();
    (void)take_wake(wake().upload_wake);
    (void)take_wake(wake().download_wake);
    ASSERT_TRUE(send_command(c.command));
    ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(fresh_names(), c.actions);
    for (const auto& call : actions_->calls()) {
      if (call.name.starts_with("full_pass") || call.name.starts_with("run_maintenance")) {
        EXPECT_TRUE(call.busy) << call.name;
      }
    }
    if (c.command == EngineCommand::SyncNow) {
      EXPECT_EQ(actions_->calls().back().reload_flag, c.maintenance_after_reload);
    }
    EXPECT_EQ(take_wake(wake().upload_wake), c.wakes);
    EXPECT_EQ(take_wake(wake().download_wake), c.wakes);
    EXPECT_FALSE(wake().busy.load());
  }
  // The sync-now made the deferred upload due before its pass.
  EXPECT_EQ(int_value("SELECT not_before FROM queue_upload"), 0);
}

TEST_F(RunLoopTest, PendingCommandsDropOnlyAfterTheWork) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  actions_->hold("full_pass scan");
  ASSERT_TRUE(send_command(EngineCommand::SyncNow));
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  EXPECT_EQ(wake().pending_commands.load(), 1u);
  EXPECT_TRUE(wake().busy.load());
  actions_->release("full_pass scan");
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  EXPECT_TRUE(actions_->wait_for("run_maintenance"));
}

TEST_F(RunLoopTest, SyncNowsQueuedSideBySideShareOnePass) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  using enum EngineCommand;
  const std::vector<std::string> pass = {"full_pass scan", "run_maintenance"};
  const std::vector<std::string> reload = {"reload_policy_pass", "check_dehydrate_due"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const struct {
    const char* name;
    std::vector<EngineCommand> queued;
    std::vector<std::string> actions;
  } cases[] = {
      {"two", {SyncNow, SyncNow}, pass},
      {"three", {SyncNow, SyncNow, SyncNow}, pass},
      {"a reload between", {SyncNow, Reload, SyncNow}, join({pass, reload, pass})},
      {"a reload first", {Reload, SyncNow, SyncNow}, join({reload, pass})},
      {"a reload after", {SyncNow, SyncNow, Reload, SyncNow}, join({pass, reload, pass})},
      {"a hydrate between", {SyncNow, Hydrate, SyncNow}, join({pass, pass})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(hold_a_tick());
    for (EngineCommand command : c.queued) ASSERT_TRUE(send_command(command));
    fresh_names();
    actions_->release("reconcile_leases");
    ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(fresh_names(), c.actions);
  }
}

TEST_F(RunLoopTest, OnePassAnswersItsSyncNowsAtItsEndButNotOneSentDuringIt) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  ASSERT_TRUE(hold_a_tick());
  ASSERT_TRUE(send_command(EngineCommand::SyncNow));
  ASSERT_TRUE(send_command(EngineCommand::SyncNow));
  actions_->hold("full_pass scan");
  actions_->release("reconcile_leases");
  ASSERT_TRUE(actions_->wait_for("full_pass scan"));
  EXPECT_EQ(wake().pending_commands.load(), 2u) << "neither is answered before the pass ends";
  // Sent after the pass began: that pass may miss what it asks for.
  ASSERT_TRUE(send_command(EngineCommand::SyncNow));
  actions_->hold("run_maintenance");
  actions_->release("full_pass scan");
  ASSERT_TRUE(actions_->wait_for("run_maintenance"));
  EXPECT_EQ(wake().pending_commands.load(), 3u) << "the maintenance pass is part of the answer";
  actions_->hold("full_pass scan");
  actions_->release("run_maintenance");
  ASSERT_TRUE(actions_->wait_for("full_pass scan", 2));
  EXPECT_EQ(wake().pending_commands.load(), 1u) << "the first pass answered its two";
  actions_->release("full_pass scan");
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->count("full_pass scan"), 2u);
  EXPECT_EQ(actions_->count("run_maintenance"), 2u);
}

// The loop draws one number per selection; the start branch is that number modulo 6.
TEST_F(RunLoopTest, TheFirstReadyBranchFromTheRandomStartWins) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  const struct {
    std::uint64_t start;
    bool push_first;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, false}, {5, false}, {8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    ASSERT_TRUE(hold_a_tick());
    ASSERT_TRUE(send_command(EngineCommand::Reload));
    ASSERT_TRUE(send_push(remote::push::Connected{}));
    random_->script({c.start});
    fresh_names();
    const std::size_t passes = actions_->count("full_pass");
    const std::size_t reloads = actions_->count("reload_policy_pass");
    actions_->release("reconcile_leases");
    ASSERT_TRUE(actions_->wait_for("full_pass", passes + 1));
    ASSERT_TRUE(actions_->wait_for("reload_policy_pass", reloads + 1));
    ASSERT_TRUE(wait_idle());
    auto names = fresh_names();
    const auto reload = std::find(names.begin(), names.end(), "reload_policy_pass");
    const auto pass = std::find(names.begin(), names.end(), "full_pass");
    ASSERT_NE(reload, names.end());
    ASSERT_NE(pass, names.end());
    EXPECT_EQ(pass < reload, c.push_first);
  }
}

// Counts the numbers drawn, one per selection of the loop.
class CountingRandom final : public common::Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    ++draws;
    for (auto& b : out) b = 0;
    return true;
  }
  std::atomic<std::size_t> draws{0};
};

TEST_F(RunLoopTest, AClosedChannelIsDisabledOnceItsQueueIsEmpty) {
  auto counting = std::make_shared<CountingRandom>();
  auto client = remote::build_remote_client(shared().remote->server(), std::nullopt, {},
                                            {.clock = clock_, .random = counting});
  ASSERT_TRUE(client);
  shared().remote = *client;
  start_loop();
  ASSERT_TRUE(wait_idle());
  // Queued before the close: still taken.
  ASSERT_TRUE(send_command(EngineCommand::Reload));
  ASSERT_TRUE(send_push(remote::push::Connected{}));
  close_commands();
  close_push();
  ASSERT_TRUE(actions_->wait_for("full_pass"));
  ASSERT_TRUE(actions_->wait_for("reload_policy_pass", 2));
  ASSERT_TRUE(wait_idle());
  // A branch left enabled would be ready at once, turn after turn; disabled, each tick costs
  // the loop one turn.
  // A closed branch is ready at once and comes before the tick (the start is always 0), so
  // by the end of this tick every closed channel has been found.
  tick();
  const std::size_t before = counting->draws.load();
  tick();
  tick();
  EXPECT_EQ(counting->draws.load(), before + 2);
  EXPECT_FALSE(loop_ended());
}

TEST_F(RunLoopTest, StoppedEndsTheLoopFromItsSecondTurn) {
  wake().stopped.store(true);
  start_loop();
  // The first turn still runs: the tick due at once.
  ASSERT_TRUE(eventually([&] { return loop_ended(); }));
  EXPECT_EQ(actions_->count("reconcile_leases"), 1u);
}

TEST_F(RunLoopTest, StoppedWhileRunningEndsAtTheNextTurn) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  wake().stopped.store(true);
  ASSERT_TRUE(send_command(EngineCommand::Hydrate));
  ASSERT_TRUE(eventually([&] { return loop_ended(); }));
  EXPECT_EQ(actions_->count("reconcile_leases"), 1u);
}

TEST_F(RunLoopTest, TheEndOfTheLoopClosesItsChannels) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  stop_loop();
  EXPECT_FALSE(send_command(EngineCommand::SyncNow));
  EXPECT_FALSE(send_push(remote::push::Connected{}));
}

TEST_F(RunLoopTest, ALocalEditIsScannedOnceItWasQuiet) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  fresh_names();
  const std::filesystem::path file = sync_root_ / "a.txt";
  move_in("a.txt");
  ASSERT_TRUE(eventually([&] { return wake().local_changes_pending.load(); }));
  // Noted, not scanned: the loop now also waits for the debounce deadline.
  idle_sleepers_ = 2;
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(fresh_names().empty());
  clock_->advance(499ms);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(actions_->batches().empty()) << "not quiet for 500 ms yet";
  idle_sleepers_ = 1;
  clock_->advance(1ms);
  ASSERT_TRUE(actions_->wait_for("scan_paths 1"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->batches(),
            (std::vector<std::vector<local::BatchEntry>>{{{local::BatchKind::Path, file}}}));
  EXPECT_TRUE(actions_->calls().back().busy);
  EXPECT_FALSE(wake().local_changes_pending.load()) << "nothing waits any more";
}

TEST_F(RunLoopTest, ADrainThatHoldsEverythingBackScansNothing) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  // A changed path that does not exist, as another process may report one.
  const std::filesystem::path gone = sync_root_ / "gone.txt";
  ASSERT_TRUE(other_conn().execute_batch("INSERT INTO commands (kind, arg) VALUES (4, '" +
                                         gone.native() + "')"));
  tick(2s, 1);
  // Missing at the first drain: held back one more period, no scan.
  clock_->advance(500ms);
  ASSERT_TRUE(wait_idle());
  EXPECT_TRUE(actions_->batches().empty());
  EXPECT_TRUE(wake().local_changes_pending.load());
  idle_sleepers_ = 1;
  clock_->advance(500ms);
  ASSERT_TRUE(actions_->wait_for("scan_paths 1"));
  EXPECT_EQ(actions_->batches().at(0).at(0).path, gone);
}

// Out of inotify watches, the watches added stay; the folders left without one are scanned once
// a minute and tried again, and the limit is reported once.
TEST_F(RunLoopTest, FoldersWithoutAWatchAreScannedEveryMinute) {
  const struct {
    const char* name;
    int allowed;  // watches of the root, A and A/B, in the walk's order
    std::filesystem::path unwatched;
    std::vector<local::BatchEntry> batch;
    std::size_t more_sleepers;  // a noted path waits for its deadline; a rescan does not
  } cases[] = {
      {"a folder", 2, "A/B", {{local::BatchKind::Path, sync_root_ / "A" / "B"}}, 1},
      {"the root", 0, "", {{local::BatchKind::Rescan, {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(sync_root_ / "A" / "B");
    const std::filesystem::path folder =
        c.unwatched.empty() ? sync_root_ : sync_root_ / c.unwatched;
    const WatchLimit limit(c.allowed);
    shared().add_watch = limit.seam();
    const std::size_t problems_before = problems().size();
    actions_->clear();
    seen_ = 0;
    start_loop();
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(problems().size(), problems_before + 1);
    EXPECT_EQ(problems().back().kind, events::ProblemKind::Other);
    EXPECT_NE(problems().back().message.find("fs.inotify.max_user_watches"), std::string::npos)
        << problems().back().message;
    EXPECT_EQ(limit.tries(folder), 1);

    if (c.allowed > 0) {
      // The watches added are kept: an edit in the root is scanned.
      move_in("a.txt");
      ASSERT_TRUE(eventually([&] { return wake().local_changes_pending.load(); }));
      idle_sleepers_ = 2;
      ASSERT_TRUE(wait_idle());
      idle_sleepers_ = 1;
      clock_->advance(500ms);
      ASSERT_TRUE(actions_->wait_for("scan_paths 1"));
      ASSERT_TRUE(wait_idle());
      EXPECT_EQ(actions_->batches().back(),
                (std::vector<local::BatchEntry>{{local::BatchKind::Path, sync_root_ / "a.txt"}}));
    }
    for (int minute = 1; minute <= 2; ++minute) {
      SCOPED_TRACE(minute);
      const std::size_t batches = actions_->batches().size();
      tick_for(58s);
      EXPECT_EQ(actions_->batches().size(), batches) << "not before the minute is up";
      tick(2s, c.more_sleepers);
      // Tried again at once (still refused), scanned once it is due.
      EXPECT_TRUE(eventually([&] { return limit.tries(folder) == 1 + minute; }));
      idle_sleepers_ = 1;
      clock_->advance(500ms);
      ASSERT_TRUE(eventually([&] { return actions_->batches().size() == batches + 1; }));
      ASSERT_TRUE(wait_idle());
      EXPECT_EQ(actions_->batches().back(), c.batch);
    }
    EXPECT_EQ(problems().size(), problems_before + 1) << "reported once";
    stop_loop();
    context_.shutdown = common::Shutdown();
    std::filesystem::remove_all(sync_root_);
    std::filesystem::create_directories(sync_root_);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
