/*
 * Checks how LocalChanges turns changed paths, reported by the folder watcher or by command rows,
 * into batches for the engine. A noted path raises local_changes_pending in the TransferWake,
 * waits 500 ms in the debouncer and leaves through drain, which lowers the flag once nothing
 * waits. The debounce runs on a fake clock that the tests advance by hand, while the watcher
 * reports real file events in real time.
 */
#include "engine/local_changes.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "disk_fixture.hpp"
#include "fake_clock.hpp"
#include "local/plain_folder_adapter.hpp"
#include "not_on_paths_adapter.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace std::chrono_literals;
using local::BatchEntry;
using local::BatchKind;
using testing::write_file;

class LocalChangesTest : public testing::DiskTest {
 protected:
  LocalChangesTest() {
    shared_.sync_root = root();
    shared_.adapter = std::make_shared<local::PlainFolderAdapter>(root());
  }

  api::EngineShared shared_;
  TransferWake wake_;
  zimbrel::testing::FakeClock clock_;
};

TEST_F(LocalChangesTest, WatchesOnlyWhenTheAdapterWorksOnPaths) {
  LocalChanges on_paths(shared_, clock_);
  EXPECT_TRUE(on_paths.works_on_paths());
  EXPECT_NE(on_paths.watcher(), nullptr);

  // The adapter is swapped before the second object is built, because both objects take theirs
  // from the same shared_.
  shared_.adapter = std::make_shared<zimbrel::testing::NotOnPathsAdapter>();
  LocalChanges elsewhere(shared_, clock_);
  EXPECT_FALSE(elsewhere.works_on_paths());
  EXPECT_EQ(elsewhere.watcher(), nullptr);
  // Changed-path command rows are then dropped without effect.
  EXPECT_FALSE(elsewhere.note_command("/some/path", wake_));
  EXPECT_FALSE(wake_.local_changes_pending.load());
  EXPECT_EQ(elsewhere.deadline(), std::nullopt);
}

TEST_F(LocalChangesTest, ArrivingPathsAreNotedWithoutBusy) {
  LocalChanges changes(shared_, clock_);
  ASSERT_NE(changes.watcher(), nullptr);
  write_file(root() / "a", "a");
  write_file(root() / "b", "b");
  write_file(root() / "c", "c");
  // As the loop does: each path received is noted with whatever waits behind it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  // The watcher delivers at its own pace, so the loop polls until three paths wait or 20 real
  // seconds have passed; giving up leaves the count short and fails the check below instead of
  // hanging.
  while (changes.debouncer().waiting_paths() < 3 && std::chrono::steady_clock::now() < give_up) {
    if (auto p = changes.watcher()->paths().try_receive()) {
      changes.note_arrived(*p, wake_);
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_EQ(changes.debouncer().waiting_paths(), 3u);
  EXPECT_TRUE(wake_.local_changes_pending.load());
  EXPECT_FALSE(wake_.busy.load());
  // The fake clock stood still during the loop, so the deadline is exactly 500 ms from now however
  // long the events took to arrive.
  EXPECT_EQ(changes.deadline(), clock_.now() + 500ms);

  clock_.advance(500ms);
  EXPECT_EQ(changes.drain(wake_).size(), 3u);
  EXPECT_FALSE(wake_.local_changes_pending.load());
}

TEST_F(LocalChangesTest, CommandRowsAreNotedAlike) {
  LocalChanges changes(shared_, clock_);
  write_file(root() / "edited", "x");
  EXPECT_FALSE(changes.note_command(std::nullopt, wake_));
  EXPECT_FALSE(wake_.local_changes_pending.load());
  EXPECT_TRUE(changes.note_command((root() / "edited").native(), wake_));
  EXPECT_TRUE(wake_.local_changes_pending.load());

  // One nanosecond short of 500 ms the path may not leave yet; the next nanosecond completes the
  // wait.
  clock_.advance(499'999'999ns);
  EXPECT_TRUE(changes.drain(wake_).empty());
  EXPECT_TRUE(wake_.local_changes_pending.load());  // still waiting
  clock_.advance(1ns);
  EXPECT_EQ(changes.drain(wake_), (std::vector<BatchEntry>{{BatchKind::Path, root() / "edited"}}));
  EXPECT_FALSE(wake_.local_changes_pending.load());
}

TEST_F(LocalChangesTest, TheWatchersRescanFlagIsTakenAtTheDrain) {
  LocalChanges changes(shared_, clock_);
  ASSERT_NE(changes.watcher(), nullptr);
  changes.watcher()->rescan_flag().store(true);
  EXPECT_TRUE(changes.note_command((root() / "x").native(), wake_));
  // The single Rescan entry comes at once, without an advance of the clock, and covers x as well:
  // nothing is left waiting, so the flag falls.
  EXPECT_EQ(changes.drain(wake_), (std::vector<BatchEntry>{{BatchKind::Rescan, {}}}));
  EXPECT_FALSE(changes.watcher()->rescan_flag().load());
  EXPECT_FALSE(wake_.local_changes_pending.load());
  changes.stop();
}

TEST_F(LocalChangesTest, TheTickClearsAStalePendingFlag) {
  LocalChanges changes(shared_, clock_);
  wake_.local_changes_pending.store(true);
  EXPECT_TRUE(changes.note_command((root() / "x").native(), wake_));
  changes.clear_pending_if_idle(wake_);
  EXPECT_TRUE(wake_.local_changes_pending.load());  // a path waits
  clock_.advance(1s);
  (void)changes.drain(wake_);  // x is missing: held back and waiting again
  changes.clear_pending_if_idle(wake_);
  EXPECT_TRUE(wake_.local_changes_pending.load());
  // After the second wait x is let out although it is still missing: a path is not held back for
  // ever.
  clock_.advance(1s);
  EXPECT_EQ(changes.drain(wake_).size(), 1u);
  wake_.local_changes_pending.store(true);
  changes.clear_pending_if_idle(wake_);
  EXPECT_FALSE(wake_.local_changes_pending.load());
}

}  // namespace
}  // namespace zimbrel::core::engine
