#include "local/debouncer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "disk_fixture.hpp"
#include "fake_clock.hpp"

namespace zimbrel::core::local {
namespace {

using namespace std::chrono_literals;
using testing::write_file;

class DebouncerTest : public testing::DiskTest {
 protected:
  // A file that exists, so that its entry is not held back.
  std::filesystem::path present(const std::string& name) {
    write_file(root() / name, "x");
    return root() / name;
  }
  std::filesystem::path missing(const std::string& name) const { return root() / name; }
  Debouncer::TimePoint now() const { return clock_.now(); }
  std::vector<BatchEntry> drain() { return debouncer_.drain(nullptr); }
  static std::vector<BatchEntry> paths(std::initializer_list<std::filesystem::path> list) {
    std::vector<BatchEntry> out;
    for (const auto& p : list) out.push_back({BatchKind::Path, p});
    return out;
  }
  static const std::vector<BatchEntry>& rescan() {
    static const std::vector<BatchEntry> one{{BatchKind::Rescan, {}}};
    return one;
  }

  zimbrel::testing::FakeClock clock_;
  Debouncer debouncer_{clock_};
};

TEST_F(DebouncerTest, APathIsDueAfterHalfASecondOfQuiet) {
  const auto a = present("a");
  const auto t0 = now();
  debouncer_.note_path(a, t0);
  EXPECT_EQ(debouncer_.next_deadline(), t0 + 500ms);
  clock_.advance(499'999'999ns);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(debouncer_.pending());
  clock_.advance(1ns);
  EXPECT_EQ(drain(), paths({a}));
  EXPECT_FALSE(debouncer_.pending());
  EXPECT_EQ(debouncer_.next_deadline(), std::nullopt);
}

TEST_F(DebouncerTest, EveryEventStartsTheQuietPeriodAgain) {
  const auto a = present("a");
  const auto b = present("b");
  const auto t0 = now();
  debouncer_.note_path(b, t0 + 100ms);
  for (int i = 0; i < 10; ++i) debouncer_.note_path(a, t0 + i * 40ms);  // the tenth at 360 ms
  EXPECT_EQ(debouncer_.waiting_paths(), 2u);
  EXPECT_EQ(debouncer_.next_deadline(), t0 + 600ms);  // b is now the oldest
  clock_.advance(859ms);
  EXPECT_EQ(drain(), paths({b}));
  EXPECT_EQ(debouncer_.next_deadline(), t0 + 860ms);
  clock_.advance(1ms);
  EXPECT_EQ(drain(), paths({a}));
}

// A file written without pause is never quiet: it still falls due once its first event waited
// the longest wait, and the events after that drain wait as long again.
TEST_F(DebouncerTest, APathNeverQuietIsDueAfterTheLongestWait) {
  const auto log = present("log");
  const auto t0 = now();
  constexpr auto kEvery = 300ms;
  static_assert(kDebounceLongestWait % kEvery == std::chrono::nanoseconds(0));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto first = now();
    for (auto waited = 0ms; waited < kDebounceLongestWait; waited += kEvery) {
      debouncer_.note_path(log, now());
      EXPECT_TRUE(drain().empty()) << waited.count() << " ms";
      clock_.advance(kEvery);
    }
    EXPECT_EQ(debouncer_.next_deadline(), first + kDebounceLongestWait);
    debouncer_.note_path(log, now());  // written again just as the longest wait ends
    EXPECT_EQ(drain(), paths({log}));
    EXPECT_FALSE(debouncer_.pending());
    clock_.advance(kEvery);
  }
  EXPECT_EQ(now(), t0 + 2 * (kDebounceLongestWait + kEvery));
}

TEST_F(DebouncerTest, AMissingPathIsHeldBackOnce) {
  const auto gone = missing("gone");
  const auto back = missing("back");
  debouncer_.note_path(gone, now());
  debouncer_.note_path(back, now());
  clock_.advance(500ms);
  const auto first_drain = now();
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(debouncer_.held_back_paths(), 2u);
  EXPECT_TRUE(debouncer_.pending());  // noted again with the drain's instant
  EXPECT_EQ(debouncer_.next_deadline(), first_drain + 500ms);

  write_file(back, "re-created");
  clock_.advance(500ms);
  auto batch = drain();
  std::sort(batch.begin(), batch.end(),
            [](const auto& x, const auto& y) { return x.path < y.path; });
  EXPECT_EQ(batch, paths({back, gone}));  // gone: scanned now, as a deletion
  EXPECT_EQ(debouncer_.held_back_paths(), 0u);
  EXPECT_FALSE(debouncer_.pending());
}

TEST_F(DebouncerTest, OverflowSpillsIntoFoldersThenARescan) {
  const auto t0 = now();
  for (std::size_t i = 0; i < kMaxWaitingPaths; ++i) {
    debouncer_.note_path(root() / ("p" + std::to_string(i)), t0);
  }
  debouncer_.note_path(root() / "f0" / "x", t0);
  debouncer_.note_path(root() / "f0" / "y", t0);  // the same folder once
  debouncer_.note_path(root() / "p7", t0 + 1ms);  // a waiting path is still renewed
  EXPECT_EQ(debouncer_.waiting_paths(), kMaxWaitingPaths);
  EXPECT_EQ(debouncer_.waiting_folders(), 1u);
  for (std::size_t i = 1; i < kMaxWaitingFolders; ++i) {
    debouncer_.note_path(root() / ("f" + std::to_string(i)) / "x", t0);
  }
  EXPECT_EQ(debouncer_.waiting_folders(), kMaxWaitingFolders);
  EXPECT_FALSE(debouncer_.rescan_pending());
  debouncer_.note_path(root() / "f64" / "x", t0);  // the 65th folder
  EXPECT_TRUE(debouncer_.rescan_pending());
  EXPECT_EQ(debouncer_.waiting_paths(), 0u);
  EXPECT_EQ(debouncer_.waiting_folders(), 0u);
  debouncer_.note_path(present("ignored"), t0);  // ignored until the rescan is drained
  EXPECT_EQ(debouncer_.waiting_paths(), 0u);
  EXPECT_EQ(debouncer_.next_deadline(), now());
  EXPECT_EQ(drain(), rescan());
  EXPECT_FALSE(debouncer_.pending());
}

TEST_F(DebouncerTest, FoldersAreDrainedAtOnceAfterThePaths) {
  const auto t0 = now();
  for (std::size_t i = 0; i < kMaxWaitingPaths; ++i) {
    debouncer_.note_path(present("p" + std::to_string(i)), t0);
  }
  debouncer_.note_path(root() / "sub" / "new", t0 + 400ms);
  clock_.advance(100ms);
  auto early = drain();  // no path is due, the folder is
  EXPECT_EQ(early, (std::vector<BatchEntry>{{BatchKind::Folder, root() / "sub"}}));
  clock_.advance(400ms);
  const auto batch = drain();
  EXPECT_EQ(batch.size(), kMaxWaitingPaths);
  EXPECT_TRUE(std::all_of(batch.begin(), batch.end(),
                          [](const auto& e) { return e.kind == BatchKind::Path; }));
}

TEST_F(DebouncerTest, TheWatchersFlagIsTakenOnlyAtADrain) {
  std::atomic<bool> flag{true};
  const auto a = present("a");
  debouncer_.note_path(a, now());
  EXPECT_TRUE(flag.load());
  clock_.advance(600ms);
  EXPECT_EQ(debouncer_.drain(&flag), rescan());
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(debouncer_.waiting_paths(), 0u);  // part of the rescan
  EXPECT_TRUE(debouncer_.drain(&flag).empty());
}

// The held-back set outlives a rescan; once it is full, a further missing path turns the
// whole batch into a rescan and the set starts afresh.
TEST_F(DebouncerTest, AFullHeldBackSetMakesTheBatchARescan) {
  for (std::size_t i = 0; i < kMaxHeldBackPaths; ++i) {
    debouncer_.note_path(missing("m" + std::to_string(i)), now());
  }
  clock_.advance(500ms);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(debouncer_.held_back_paths(), kMaxHeldBackPaths);
  debouncer_.request_rescan();
  EXPECT_EQ(drain(), rescan());
  EXPECT_EQ(debouncer_.held_back_paths(), kMaxHeldBackPaths);

  const auto a = present("a");
  debouncer_.note_path(a, now());
  debouncer_.note_path(missing("one-more"), now());
  clock_.advance(500ms);
  EXPECT_EQ(drain(), rescan());
  EXPECT_EQ(debouncer_.held_back_paths(), 0u);
  EXPECT_FALSE(debouncer_.pending());
}

}  // namespace
}  // namespace zimbrel::core::local
