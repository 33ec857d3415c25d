// A folder the engine may not read (another user's, mode 0700) is passed over by the scan, said
// once with its path; the rest of the sync root is scanned as always, and nothing below the
// folder is taken for deleted.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/scan/changed_paths.hpp"
#include "scan_fixture.hpp"
#include "without_permission_override.hpp"

namespace zimbrel::core::engine::testing {
namespace {

namespace fs = std::filesystem;

using ::zimbrel::testing::WithoutPermissionOverride;

class UnreadableFolder : public ScanTest {
 protected:
  // Mine/Locked holds a and sub/b; Mine/Open holds gone.txt (deleted here since) and new.txt
  // (new here).
  void SetUp() override {
    ScanTest::SetUp();
    add_spaces();
    locked_ = synced_folder(kMineRoot, "Locked");
    below_ = {synced_file(locked_, "a")};
    below_.push_back(synced_folder(locked_, "sub"));
    below_.push_back(synced_file(below_.back(), "b"));
    const std::int64_t open = synced_folder(kMineRoot, "Open");
    gone_ = synced_file(open, "gone.txt");
    fs::remove(path_of(gone_));
    std::ofstream(path_of(open) / "new.txt") << "new";
  }
  void TearDown() override {
    fs::permissions(root() / "Mine" / "Locked", fs::perms::owner_all);
    ScanTest::TearDown();
  }
  std::int64_t rows_below_locked() {
    return int_value(fmt::format("SELECT count(*) FROM items WHERE id IN ({}, {}, {})", below_[0],
                                 below_[1], below_[2]));
  }
  // Problems told that name the folder.
  std::size_t told_unreadable() {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& line) {
      return line.find("problem") != std::string::npos &&
             line.find("\"Mine/Locked\"") != std::string::npos;
    }));
  }

  std::int64_t locked_ = 0;
  std::vector<std::int64_t> below_;
  std::int64_t gone_ = 0;
};

TEST_F(UnreadableFolder, TheScanPassesOverItAndGoesOn) {
  for (const int mode : {0000, 0444}) {  // neither listed nor searched; listed, not searched
    SCOPED_TRACE(fmt::format("mode {:o}", mode));
    fs::permissions(root() / "Mine" / "Locked", static_cast<fs::perms>(mode));
    {
      WithoutPermissionOverride as_another_user;
      ASSERT_TRUE(as_another_user.held());
      full_scan();
      // A path below it, as the watcher or a command names it, is not taken for gone either.
      ASSERT_TRUE(scan_changed_paths(engine(), {{local::BatchKind::Path, path_of(below_[0])},
                                                {local::BatchKind::Path, path_of(below_[2])}}));
    }
    EXPECT_EQ(rows_below_locked(), 3);
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 4 AND item_id "
                                    "NOT IN ({})",
                                    gone_)),
              0);
    // The rest of the root was scanned.
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 4 AND item_id "
                                    "= {}",
                                    gone_)),
              1);
    EXPECT_EQ(int_value("SELECT count(*) FROM items WHERE name = 'new.txt'"), 1);
  }
  // Said once while it stays unreadable, though scanned again and again.
  EXPECT_EQ(told_unreadable(), 1u);

  // Readable again, it is scanned as any folder; unreadable once more, it is said again.
  fs::permissions(root() / "Mine" / "Locked", fs::perms::owner_all);
  fs::remove(path_of(below_[0]));
  full_scan();
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_upload WHERE op = 4 AND item_id = "
                                  "{}",
                                  below_[0])),
            1);
  fs::permissions(root() / "Mine" / "Locked", fs::perms::none);
  {
    WithoutPermissionOverride as_another_user;
    full_scan();
  }
  EXPECT_EQ(told_unreadable(), 2u);
}

}  // namespace
}  // namespace zimbrel::core::engine::testing
