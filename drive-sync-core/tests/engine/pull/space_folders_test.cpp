/*
 * Checks where a space's folder is put and what happens to it when access to the space ends. The
 * naming tests hand rows, names and taken paths straight to the functions and need no disk. The
 * removal tests build a real team folder with read-only parts, call remove_space_folder on the
 * fixture's engine, and then compare the disk with the change list the call filled in. What was
 * not synced has to turn up under "Saved changes".
 */
#include "engine/pull/space_folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "conflicts/conflicts_fixture.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

using std::filesystem::path;

// n counts repetitions, not bytes: a two-byte "é" repeated 127 times is 254 bytes.
std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

// A team space already on disk decides for the next ones, so that all share one container. With
// Ops first in "Team folders", the answer is "Team folders" although a later row says "Teammappen"
// and the locale is not English. A path without a slash counts whole.
TEST(SpaceFolders, TheContainerComesFromTheFirstTeamRowElseTheLocale) {
  auto team = [](std::string dir) {
    return store::SpaceRow{.kind = wire::SpaceKind::Team, .local_dir = std::move(dir)};
  };
  const store::SpaceRow personal{.kind = wire::SpaceKind::Personal, .local_dir = "Mijn bestanden"};
  struct Case {
    std::vector<store::SpaceRow> rows;
    bool english;
    const char* container;
  } cases[] = {
      {{}, true, "Team folders"},
      {{}, false, "Teammappen"},
      {{personal}, false, "Teammappen"},
      {{personal, team("Team folders/Ops"), team("Teammappen/Design")}, false, "Team folders"},
      {{team("Loose")}, true, "Loose"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.container);
    EXPECT_EQ(team_container(c.rows, c.english), c.container);
  }
}

// Cleaning comes before the search for a free number: "a/b: c." becomes "a_b_ c", and "..." would
// leave nothing, so it becomes "_". A number already taken is passed over, which gives "projects
// (3)". A personal space's folder does not take the space's name.
TEST(SpaceFolders, ANewSpacesFolderIsSafeAndFreeIgnoringAsciiCase) {
  const std::string long_name = repeat("\xC3\xA9", 300);  // 600 bytes of "é"
  struct Case {
    wire::SpaceKind kind;
    std::string name;
    std::vector<std::string> taken;
    std::string expected;
  } cases[] = {
      {wire::SpaceKind::Personal, "Personal", {}, "Mijn bestanden"},
      {wire::SpaceKind::Personal, "Personal", {"mijn BESTANDEN"}, "Mijn bestanden (2)"},
      {wire::SpaceKind::Team, "Design", {}, "Team folders/Design"},
      {wire::SpaceKind::Team, "a/b: c.", {}, "Team folders/a_b_ c"},
      {wire::SpaceKind::Team, "...", {}, "Team folders/_"},
      {wire::SpaceKind::Team, std::string("x\\y\0z", 5), {}, "Team folders/x_y_z"},
      {wire::SpaceKind::Team, "\xC2\xA0 Ops\t", {}, "Team folders/Ops"},
      {wire::SpaceKind::Team, "Projects", {"Team folders/Projects"}, "Team folders/Projects (2)"},
      {wire::SpaceKind::Team,
       "projects",
       {"Team folders/Projects", "Team folders/projects (2)"},
       "Team folders/projects (3)"},
      // Only ASCII letters are folded.
      {wire::SpaceKind::Team,
       "\xC3\x84rger",
       {"Team folders/\xC3\xA4rger"},
       "Team folders/\xC3\x84rger"},
      {wire::SpaceKind::Team, long_name, {}, "Team folders/" + repeat("\xC3\xA9", 127)},
      {wire::SpaceKind::Team,
       long_name,
       {"Team folders/" + repeat("\xC3\xA9", 127)},
       "Team folders/" + repeat("\xC3\xA9", 125) + " (2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string dir = choose_local_dir(c.kind, c.name, "Team folders", c.taken);
    EXPECT_EQ(dir, c.expected);
    const std::string last = path(dir).filename().native();
    // The limit covers the number too. Of the two-byte letters 127 fit, 254 bytes; with the four
    // bytes of " (2)" only 125 do, again 254, as 126 would make 256.
    EXPECT_LE(last.size(), 255u);
    // A cut at byte 255 would split a letter, so it has to fall between letters.
    EXPECT_TRUE(wire::is_valid_utf8(last));
  }
}

class RemoveSpaceFolder : public testing::ConflictsTest {
 protected:
  // The team space "Design" at "Team folders/Design" holding a file and a read-only folder.
  void SetUp() override {
    ConflictsTest::SetUp();
    plain_adapter_ = true;
    add_spaces("");
    // The files are written while the folders are still writable; the modes set below would refuse
    // them to an ordinary user.
    write("Team folders/Design/notes.txt", "mine");
    write("Team folders/Design/Specs/a.txt", "spec");
    ::chmod((root_ / "Team folders/Design/Specs/a.txt").c_str(), 0444);
    ::chmod((root_ / "Team folders/Design/Specs").c_str(), 0555);
    ::chmod((root_ / "Team folders/Design").c_str(), 0555);
  }
};

// Runs the removal twice, under a container at 0755 and at 0700, and expects exactly that mode
// back, so a fixed default would fail one round.
TEST_F(RemoveSpaceFolder, KeepsWhatIsLeftInSavedChangesAndGivesTheParentItsModeBack) {
  for (int parent_mode : {0755, 0700}) {
    SCOPED_TRACE(parent_mode);
    // Clears the first round's copies, so what is read below was saved by this round.
    std::filesystem::remove_all(root_ / "Saved changes");
    // Does nothing in the first round. In the second the folder was removed and comes back without
    // Specs, so one item is kept instead of two.
    std::filesystem::create_directories(root_ / "Team folders/Design");
    write("Team folders/Design/notes.txt", "mine");
    ::chmod((root_ / "Team folders").c_str(), parent_mode);
    events::ItemChangeList changes;
    ASSERT_TRUE(remove_space_folder(engine(), space_row(testing::kTeamBlob), changes));
    EXPECT_FALSE(std::filesystem::exists(root_ / "Team folders/Design"));
    // Left at 0555 the container would refuse every team space's folder after this one.
    EXPECT_EQ(mode_at(root_ / "Team folders"), parent_mode);
    EXPECT_EQ(read("Saved changes/Design/notes.txt"), "mine");
    if (parent_mode == 0755) {
      EXPECT_EQ(read("Saved changes/Design/Specs/a.txt"), "spec");
    }
    // Must hold before back() is called, which is undefined on an empty list.
    ASSERT_FALSE(changes.records.empty());
    EXPECT_EQ(testing::describe(changes.records.back()),
              fmt::format("problem 6: you no longer have access to \"Design\"; {} local item(s) "
                          "that were not synced were kept in {}",
                          parent_mode == 0755 ? 2 : 1, (root_ / "Saved changes/Design").native()));
  }
}

// The space still has its row but no folder. That counts as success, with no report and no empty
// "Saved changes" left behind.
TEST_F(RemoveSpaceFolder, NothingToDoWithoutAFolderOrOffPaths) {
  events::ItemChangeList changes;
  std::filesystem::permissions(root_ / "Team folders/Design", std::filesystem::perms::owner_all);
  std::filesystem::remove_all(root_ / "Team folders/Design");
  ASSERT_TRUE(remove_space_folder(engine(), space_row(testing::kTeamBlob), changes));
  EXPECT_TRUE(changes.records.empty());
  EXPECT_FALSE(std::filesystem::exists(root_ / "Saved changes"));
}

// The call still succeeds, but the folder stays as it was and no problem is reported.
TEST_F(RemoveSpaceFolder, AnAdapterOffPathsLeavesTheFolder) {
  plain_adapter_ = false;
  adapter_on_paths_ = false;
  events::ItemChangeList changes;
  ASSERT_TRUE(remove_space_folder(engine(), space_row(testing::kTeamBlob), changes));
  EXPECT_TRUE(std::filesystem::exists(root_ / "Team folders/Design/notes.txt"));
  EXPECT_TRUE(changes.records.empty());
}

}  // namespace
}  // namespace zimbrel::core::engine
