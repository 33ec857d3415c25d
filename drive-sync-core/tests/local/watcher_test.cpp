#include "local/watcher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "disk_fixture.hpp"
#include "local/watch_event.hpp"
#include "watch_limit.hpp"

namespace zimbrel::core::local {
namespace {

using testing::read_file;
using testing::write_file;
using zimbrel::testing::WatchLimit;

// Generous: only a failing test waits this long.
constexpr auto kFailureBound = std::chrono::seconds(20);

class WatcherTest : public testing::DiskTest {
 protected:
  void start() {
    watcher_ = start_watcher(root());
    ASSERT_NE(watcher_, nullptr);
  }
  // Takes paths until `path` arrives and gives every path taken, `path` last; a failure when it
  // does not arrive within the bound.
  std::vector<std::filesystem::path> until(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> seen;
    const auto give_up = std::chrono::steady_clock::now() + kFailureBound;
    while (std::chrono::steady_clock::now() < give_up) {
      while (auto p = watcher_->paths().try_receive()) {
        seen.push_back(*p);
        if (*p == path) return seen;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << path << " never arrived";
    return seen;
  }
  static bool any_within(const std::vector<std::filesystem::path>& seen,
                         const std::filesystem::path& dir) {
    return std::any_of(seen.begin(), seen.end(), [&](const auto& p) {
      auto rel = p.lexically_relative(dir);
      return !rel.empty() && *rel.begin() != "..";
    });
  }

  std::unique_ptr<Watcher> watcher_;
};

TEST_F(WatcherTest, DoesNotStartWithoutARootFolder) {
  EXPECT_EQ(start_watcher(root() / "missing"), nullptr);
  write_file(root() / "file", "x");
  EXPECT_EQ(start_watcher(root() / "file"), nullptr);
}

TEST_F(WatcherTest, WatchesARootThatIsALink) {
  std::filesystem::create_directory_symlink(root(), dir_ / "root-link");
  watcher_ = start_watcher(dir_ / "root-link");
  ASSERT_NE(watcher_, nullptr);
  write_file(root() / "a.txt", "a");
  until(dir_ / "root-link" / "a.txt");
}

TEST_F(WatcherTest, ReportsChangesInNewAndMovedFolders) {
  std::filesystem::create_directories(root() / "A" / "sub");
  std::filesystem::create_directories(outside() / "tree" / "deep");
  start();

  write_file(root() / "a.txt", "a");
  until(root() / "a.txt");

  // A new folder is watched by the time its event is read.
  std::filesystem::create_directory(root() / "new");
  until(root() / "new");
  write_file(root() / "new" / "inner.txt", "i");
  until(root() / "new" / "inner.txt");

  // A moved folder reports its new path, its subfolders too.
  std::filesystem::rename(root() / "A", root() / "B");
  until(root() / "B");
  write_file(root() / "B" / "sub" / "f", "f");
  EXPECT_FALSE(any_within(until(root() / "B" / "sub" / "f"), root() / "A"));

  // A folder moved in from outside is watched with everything below it.
  std::filesystem::rename(outside() / "tree", root() / "moved-in");
  until(root() / "moved-in");
  write_file(root() / "moved-in" / "deep" / "g", "g");
  until(root() / "moved-in" / "deep" / "g");
}

// What must not arrive is shown absent by a later sentinel that does.
TEST_F(WatcherTest, LeavesOutLinksTheInternalFolderAndReads) {
  std::filesystem::create_directories(root() / ".zimbrel" / "tmp");
  std::filesystem::create_directory_symlink(outside(), root() / "L");
  write_file(root() / "read.txt", "content");
  start();

  write_file(outside() / "through-link", "x");
  write_file(root() / ".zimbrel" / "tmp" / "partial", "x");
  std::filesystem::create_directory(root() / ".zimbrel" / "staged");
  EXPECT_EQ(read_file(root() / "read.txt"), "content");
  write_file(root() / "sentinel1", "s");
  const auto first = until(root() / "sentinel1");
  EXPECT_FALSE(any_within(first, outside()));
  EXPECT_FALSE(any_within(first, root() / "L"));
  EXPECT_FALSE(any_within(first, root() / ".zimbrel"));
  EXPECT_EQ(std::count(first.begin(), first.end(), root() / "read.txt"), 0);

  // A link made later is an entry like any other, and is not followed either.
  std::filesystem::create_directory_symlink(outside(), root() / "L2");
  until(root() / "L2");
  write_file(outside() / "later", "x");
  write_file(root() / "sentinel2", "s");
  EXPECT_FALSE(any_within(until(root() / "sentinel2"), root() / "L2"));
}

TEST_F(WatcherTest, AFullChannelAsksForARescan) {
  start();
  // Nobody reads the channel: the events of these files overflow it.
  for (std::size_t i = 0; i <= kPathChannelCapacity; ++i) {
    std::ofstream(root() / ("f" + std::to_string(i))) << "x";
  }
  const auto give_up = std::chrono::steady_clock::now() + kFailureBound;
  while (!watcher_->rescan_flag().load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(watcher_->rescan_flag().load());
}

std::vector<std::filesystem::path> sorted(std::vector<std::filesystem::path> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST_F(WatcherTest, AtTheWatchLimitKeepsTheWatchesItHasAndAddsTheRestOnceOneIsFreed) {
  // Nested, so the walk's order is fixed: the root, A, then A/B.
  std::filesystem::create_directories(root() / "A" / "B");
  const WatchLimit limit(2);
  watcher_ = start_watcher(root(), limit.seam());
  ASSERT_NE(watcher_, nullptr);
  EXPECT_EQ(watcher_->unwatched(), std::vector<std::filesystem::path>{root() / "A" / "B"});
  EXPECT_TRUE(watcher_->at_watch_limit());

  // The watches it has still report; the unwatched folder does not.
  write_file(root() / "A" / "B" / "unseen", "x");
  write_file(root() / "A" / "f", "f");
  EXPECT_FALSE(any_within(until(root() / "A" / "f"), root() / "A" / "B"));

  // A folder made at the limit is reported, and waits for a watch with the others.
  std::filesystem::create_directory(root() / "C");
  until(root() / "C");
  EXPECT_EQ(sorted(watcher_->unwatched()),
            (std::vector<std::filesystem::path>{root() / "A" / "B", root() / "C"}));

  // A folder removed frees its watch: the watcher tries the others again, and reports each one
  // it now watches, so that it is scanned for what changed meanwhile.
  limit.lift();
  std::filesystem::remove(root() / "C");
  until(root() / "A" / "B");
  EXPECT_TRUE(watcher_->unwatched().empty());
  EXPECT_FALSE(watcher_->at_watch_limit());
  write_file(root() / "A" / "B" / "now", "x");
  until(root() / "A" / "B" / "now");
}

TEST_F(WatcherTest, ARetryWatchesTheFoldersLeftWithoutAWatch) {
  const struct {
    const char* name;
    int refusal;
    int allowed;
    bool at_limit;
    std::filesystem::path reported;  // what arrives once it is watched
  } cases[] = {
      {"the limit", ENOSPC, 1, true, "A"},
      {"another refusal", EACCES, 1, false, "A"},
      {"the root itself", ENOSPC, 0, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(root() / "A");
    const std::filesystem::path reported = c.reported.empty() ? root() : root() / c.reported;
    const WatchLimit limit(c.allowed, c.refusal);
    watcher_ = start_watcher(root(), limit.seam());
    ASSERT_NE(watcher_, nullptr);
    EXPECT_EQ(watcher_->unwatched(), std::vector<std::filesystem::path>{reported});
    EXPECT_EQ(watcher_->at_watch_limit(), c.at_limit);

    // Still refused: nothing changes.
    watcher_->retry_unwatched();
    watcher_->retry_unwatched();
    write_file(root() / "sentinel", "s");
    if (c.allowed > 0) until(root() / "sentinel");
    EXPECT_EQ(watcher_->unwatched(), std::vector<std::filesystem::path>{reported});

    limit.lift();
    watcher_->retry_unwatched();
    until(reported);
    EXPECT_TRUE(watcher_->unwatched().empty());
    EXPECT_FALSE(watcher_->at_watch_limit());
    if (reported == root()) {
      EXPECT_TRUE(watcher_->rescan_flag().load()) << "the whole root is scanned";
    }
    write_file(root() / "A" / "g", "g");
    until(root() / "A" / "g");
    watcher_.reset();
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
  }
}

TEST_F(WatcherTest, StopJoinsTheThreadOnce) {
  start();
  write_file(root() / "before", "x");
  until(root() / "before");
  watcher_->stop();
  watcher_->stop();
  write_file(root() / "after", "x");
  while (auto p = watcher_->paths().try_receive()) EXPECT_NE(*p, root() / "after");
  watcher_.reset();
}

}  // namespace
}  // namespace zimbrel::core::local
