/*
 * Checks how the place for a change that cannot be synced is worked out, in three steps that build
 * on each other. First comes the base folder, then the folder for the space and the item's parents
 * below it, then a free name inside that. The first step is tested on plain values, while the
 * others use the engine of the shared fixture for its base folder and for the parts of a conflict
 * name.
 */
#include "engine/conflicts/saved_change_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "conflicts_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using std::filesystem::path;

// With a configured folder the account's email becomes a single folder name below it: "a/b:c"
// turns into "a_b_c", and ".." or an empty email into "_", so the result cannot climb out or fall
// back to the shared folder. Without one the email plays no part and the language flag picks the
// name inside the sync root.
TEST(SavedChangesDir, IsTheConfiguredFolderPerAccountOrOneInsideTheSyncRoot) {
  struct Case {
    std::optional<path> configured;
    std::string email;
    bool english;
    path expected;
  } cases[] = {
      {path("/data/kept"), "ann@example.com", true, "/data/kept/ann@example.com"},
      {path("/data/kept"), "a/b:c", false, "/data/kept/a_b_c"},
      {path("/data/kept"), "..", true, "/data/kept/_"},
      {path("/data/kept"), "", true, "/data/kept/_"},
      {std::nullopt, "ann@example.com", true, "/home/ann/Drive/Saved changes"},
      {std::nullopt, "ann@example.com", false, "/home/ann/Drive/Bewaarde wijzigingen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(saved_changes_dir_for(c.configured, c.email, "/home/ann/Drive", c.english),
              c.expected);
  }
}

class SavedChangePaths : public testing::ConflictsTest {
 protected:
  void touch(const path& p) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }
};

// The item's last component is dropped and the space's local_dir is removed from the front, then
// the sanitised space name is put there instead. local_dir and name differ here so that mixing
// them up would show.
TEST_F(SavedChangePaths, FolderIsTheSpaceThenThePathsSanitisedFolders) {
  const store::SpaceRow space{.name = "Team: Sales", .local_dir = "Team Sales"};
  const path kept = engine().saved_changes_dir;
  struct Case {
    path item;
    path expected;
  } cases[] = {
      {"Team Sales/Reports/2024/plan.txt", kept / "Team_ Sales/Reports/2024"},
      {"Team Sales/plan.txt", kept / "Team_ Sales"},
      {"Team Sales", kept / "Team_ Sales"},
      {"Other/a/b.txt", kept / "Team_ Sales/Other/a"},  // not below the space's folder
      {"Team Sales x/b.txt", kept / "Team_ Sales/Team Sales x"},
      {"Team Sales/a:b/ c./f.txt", kept / "Team_ Sales/a_b/c"},
      {"Team Sales/./../f.txt", kept / "Team_ Sales/_/_"},
      {"/abs/f.txt", kept / "Team_ Sales/_/abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto folder = saved_change_folder(engine(), space, c.item);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(*folder, c.expected);
  }
  // The byte 0xff cannot occur in UTF-8. Such a path is refused instead of being sanitised like
  // the others.
  auto bad = saved_change_folder(engine(), space, "Team Sales/a\xff/f.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "invalid input: path is not valid Unicode");
}

// The steps depend on each other: each one creates the name the previous call returned, which
// forces the next candidate. The call itself only picks a path and creates nothing.
TEST_F(SavedChangePaths, FreePathTriesTheNameThenItsCopyNameThenNumbers) {
  const path folder = dir_ / "kept";
  std::filesystem::create_directories(folder);
  const std::string copy = "plan (conflict from laptop, 2024-05-06 14.07).txt";
  struct Step {
    const char* take;  // created before the call
    path expected;
  } steps[] = {
      {nullptr, folder / "plan.txt"},
      {"plan.txt", folder / copy},
      {copy.c_str(), folder / "plan (conflict from laptop, 2024-05-06 14.07) (2).txt"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.expected);
    if (s.take) touch(folder / s.take);
    auto got = free_saved_change_path(folder, "plan.txt", false, engine());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, s.expected);
  }
  // A dangling link is an entry too.
  ASSERT_EQ(::symlink("/nonexistent", (folder / "gone.txt").c_str()), 0);
  auto linked = free_saved_change_path(folder, "gone.txt", false, engine());
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->filename(), "gone (conflict from laptop, 2024-05-06 14.07).txt");
}

// With the keep-name flag the number follows the whole name, giving "Docs.v2 (2)" and not "Docs
// (2).v2", and no conflict name is tried.
TEST_F(SavedChangePaths, KeepNameNumbersTheWholeNameUpToAThousand) {
  const path folder = dir_ / "kept";
  std::filesystem::create_directories(folder / "Docs.v2");
  auto second = free_saved_change_path(folder, "Docs.v2", true, engine());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, folder / "Docs.v2 (2)");

  // Takes every number from 2 to 1000, so the search has to end with an error instead of going on
  // to 1001.
  for (int n = 2; n <= 1000; ++n) touch(folder / ("Docs.v2 (" + std::to_string(n) + ")"));
  auto none = free_saved_change_path(folder, "Docs.v2", true, engine());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "invalid input: no free name for a saved change");

  // None of these is a single file name that could be created inside the folder, so they are
  // refused before any numbering.
  for (const char* name : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(name);
    auto refused = free_saved_change_path(folder, name, true, engine());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "invalid input: path without a file name");
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
