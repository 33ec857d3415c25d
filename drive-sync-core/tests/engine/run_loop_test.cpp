// The run loop alone: its start-up, its selection and the branches other than tick and push.

#include "engine/run_loop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine_test.hpp"
#include "remote/client.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using zimbrel::testing::eventually;
using zimbrel::testing::RecordingActions;

// Runs the loop on a clock the tests move by hand, with recorded actions in place of the real
// ones, and checks which actions ran, in what order, and what the shared wake state holds
// afterwards. A test starts the loop, waits until it is idle, then feeds it a command, a push
// event, a watched path or a step of the clock. Holding an action stops the loop inside a turn, so
// that several inputs can wait for the same selection. fresh_names() moves a mark along the
// recorded names; calling it without using the result skips what came before.
class RunLoopTest : public zimbrel::testing::EngineTest {
 protected:
  // The names called since the last look.
  std::vector<std::string> fresh_names() {
    auto all = actions_->names();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  // Length of the recorded list at the last look. The list may only grow between two looks: if it
  // were shorter than this, the slice would start past its end.
  std::size_t seen_ = 0;
};

TEST_F(RunLoopTest, StartsUpInOrderThenTicksAtOnce) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  // The last name, reconcile_leases, is the trace a tick leaves. It appears although the clock was
  // never advanced, so the first tick is due at once.
  EXPECT_EQ(actions_->names(),
            (std::vector<std::string>{"clean_internal_tmp", "start_watcher", "reload_policy_pass",
                                      "check_dehydrate_due", "reconcile_leases"}));
  EXPECT_EQ(sink_->statuses().size(), 1u) << "the first tick reports the status";
}

TEST_F(RunLoopTest, WatchesOnlyWhenTheAdapterWorksOnPaths) {
  const struct {
    const char* name;
    bool works_on_paths;
    bool watcher_fails;
    bool asked;
    bool watching;
  } cases[] = {
      {"paths", true, false, true, true},
      {"watcher fails", true, true, true, false},
      {"no paths", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    adapter_->set_works_on_paths(c.works_on_paths);
    actions_->set_watcher_fails(c.watcher_fails);
    actions_->clear();
    start_loop();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(actions_->count("start_watcher"), c.asked ? 1u : 0u);
    // A send succeeds only where a watcher is expected to listen. A watcher that failed and one
    // never asked for look the same here; the count above tells them apart.
    EXPECT_EQ(actions_->watcher_send("/p"), c.watching);
    stop_loop();
    // Every case runs a loop of its own, so the Shutdown used to stop this one is replaced before
    // the next starts.
    context_.shutdown = common::Shutdown();
  }
}

TEST_F(RunLoopTest, CommandsDoTheirWorkWhileBusyAndAreCounted) {
  // The upload is put off far into the future, so only the sync-now, the first case, can bring its
  // not_before to 0.
  exec(
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
      "(1, 1, x'00', x'01', 9000000000000000)");
  start_loop();
  ASSERT_TRUE(wait_idle());
  const struct {
    EngineCommand command;
    std::vector<std::string> actions;
    bool wakes;
  } cases[] = {
      {EngineCommand::SyncNow, {"full_pass scan", "run_maintenance"}, false},
      {EngineCommand::Reload, {"reload_policy_pass", "check_dehydrate_due"}, true},
      {EngineCommand::Hydrate, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.command));
    // Names and wakes left by the start-up or by the case before are taken out here, so what is
    // checked below comes from this command alone.
    fresh_names();
    (void)take_wake(wake().upload_wake);
    (void)take_wake(wake().download_wake);
    ASSERT_TRUE(send_command(c.command));
    ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(fresh_names(), c.actions);
    // Only the full pass and the maintenance have to run under the busy flag; the actions of a
    // reload are not checked for it.
    for (const auto& call : actions_->calls()) {
      if (call.name.starts_with("full_pass") || call.name.starts_with("run_maintenance")) {
        EXPECT_TRUE(call.busy) << call.name;
      }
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
  // The command is stopped inside its pass. A count that dropped when the command was received
  // would already read 0 here.
  EXPECT_EQ(wake().pending_commands.load(), 1u);
  EXPECT_TRUE(wake().busy.load());
  actions_->release("full_pass scan");
  ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  EXPECT_TRUE(actions_->wait_for("run_maintenance"));
}

// The loop draws one number per selection; the start branch is that number modulo 6.
TEST_F(RunLoopTest, TheFirstReadyBranchFromTheRandomStartWins) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  // The commands' branch is number 1 and the push branch number 2. Start 2 meets the push first,
  // and so does 8, since 8 % 6 = 2. Start 3 goes through 3, 4, 5, 0 and meets the command at 1.
  const struct {
    std::uint64_t start;
    bool push_first;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, false}, {4, false}, {5, false}, {8, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    // A tick held on the pool: meanwhile a command and a push event wait together.
    actions_->hold("reconcile_leases");
    const std::size_t ticks = actions_->count("reconcile_leases");
    clock_->advance(std::chrono::seconds(2));
    ASSERT_TRUE(actions_->wait_for("reconcile_leases", ticks + 1));
    ASSERT_TRUE(send_command(EngineCommand::Reload));
    ASSERT_TRUE(send_push(remote::push::Connected{}));
    // Scripted while the tick is held, so the number goes to the very next selection, the one that
    // finds both inputs waiting.
    random_->script({c.start});
    fresh_names();
    // The pass of a push event is recorded as plain "full_pass", that of a sync-now as "full_pass
    // scan". Counts grow from case to case, so the waits below are for one more than now.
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
  // Atomic, because the test reads it while the loop is still running.
  std::atomic<std::size_t> draws{0};
};

TEST_F(RunLoopTest, AClosedChannelIsDisabledOnceItsQueueIsEmpty) {
  auto counting = std::make_shared<CountingRandom>();
  auto client = remote::build_remote_client(shared().remote->server(), std::nullopt, {},
                                            {.clock = clock_, .random = counting});
  ASSERT_TRUE(client);
  // The draws are counted through the client the loop is given, so the client has to be exchanged
  // before start_loop().
  shared().remote = *client;
  start_loop();
  ASSERT_TRUE(wait_idle());
  // Queued before the close: still taken.
  ASSERT_TRUE(send_command(EngineCommand::Reload));
  ASSERT_TRUE(send_push(remote::push::Connected{}));
  close_commands();
  close_push();
  actions_->close_watcher();
  ASSERT_TRUE(actions_->wait_for("full_pass"));
  // The first reload_policy_pass belongs to the start-up; the second is the queued command's.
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
  // Hydrate records no action and the clock stands still, so this only makes the loop turn and the
  // tick count stays at 1.
  ASSERT_TRUE(send_command(EngineCommand::Hydrate));
  ASSERT_TRUE(eventually([&] { return loop_ended(); }));
  EXPECT_EQ(actions_->count("reconcile_leases"), 1u);
}

TEST_F(RunLoopTest, TheEndOfTheLoopClosesItsChannels) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  stop_loop();
  // After the end a send has to report failure, not queue something nobody will take.
  EXPECT_FALSE(send_command(EngineCommand::SyncNow));
  EXPECT_FALSE(send_push(remote::push::Connected{}));
  EXPECT_FALSE(actions_->watcher_send("/p")) << "the watcher was dropped";
}

TEST_F(RunLoopTest, ChangedPathsAreNotedWithoutWork) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  fresh_names();
  // Several waiting paths are taken in one turn.
  actions_->hold("reconcile_leases");
  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(actions_->wait_for("reconcile_leases", 2));
  for (const char* path : {"/r/a", "/r/b", "/r/c"}) ASSERT_TRUE(actions_->watcher_send(path));
  actions_->release("reconcile_leases");
  ASSERT_TRUE(eventually([&] {
    // The loop notes paths while the test looks, so the list is read under the debouncer's own
    // mutex.
    std::lock_guard lock(actions_->debouncer()->mu);
    return actions_->debouncer()->noted.size() == 3;
  }));
  EXPECT_TRUE(wake().local_changes_pending.load());
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(fresh_names(), std::vector<std::string>{"reconcile_leases"}) << "only the tick";
}

TEST_F(RunLoopTest, TheDebounceDeadlineDrainsIntoAScan) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  auto& script = *actions_->debouncer();
  const local::DebounceBatch batch{{local::DebounceKind::Path, "/r/a"},
                                   {local::DebounceKind::Rescan, ""}};
  {
    std::lock_guard lock(script.mu);
    script.deadline = clock_->now() + std::chrono::milliseconds(500);
    script.batch = batch;
    script.pending = true;
  }
  actions_->set_watcher_rescan();
  // A path makes the loop turn, and the next turn waits for the deadline too.
  ASSERT_TRUE(actions_->watcher_send("/r/a"));
  ASSERT_TRUE(wait_idle());
  fresh_names();
  clock_->advance(std::chrono::milliseconds(500));
  // The number in the name is the size of the batch: one Path and one Rescan entry make 2.
  ASSERT_TRUE(actions_->wait_for("scan_paths 2"));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->batches(), std::vector<local::DebounceBatch>{batch});
  EXPECT_TRUE(actions_->calls().back().busy);
  EXPECT_TRUE(wake().local_changes_pending.load()) << "the debouncer still holds paths";
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.drains, 1u);
  EXPECT_TRUE(script.watcher_rescan_seen);
}

TEST_F(RunLoopTest, AnEmptyDrainScansNothing) {
  start_loop();
  ASSERT_TRUE(wait_idle());
  {
    std::lock_guard lock(actions_->debouncer()->mu);
    // A deadline equal to now is already due, so the clock need not move; the path sent next makes
    // the loop look at it.
    actions_->debouncer()->deadline = clock_->now();
  }
  ASSERT_TRUE(actions_->watcher_send("/r/a"));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(actions_->debouncer()->mu);
    return actions_->debouncer()->drains == 1;
  }));
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(actions_->count("scan_paths 0"), 0u);
  // Noting the path had raised this flag. A drain that leaves nothing pending lowers it again,
  // even when there was nothing to scan.
  EXPECT_FALSE(wake().local_changes_pending.load());
}

}  // namespace
}  // namespace zimbrel::core::engine
