/*
 * Checks what happens to edits held in the staging folder when access to a team space is lost,
 * going through handle_access_lost for the whole space and handle_lost_item for one folder. SetUp
 * builds four items, two of them with staged content, and the first test compares the change list,
 * the staged and items tables and the adapter's delete calls with what those items should leave
 * behind. The second test works on rows alone and expects an error when the folders are nested too
 * deep.
 */
#include "engine/conflicts/lost_item.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conflicts_fixture.hpp"
#include "engine/conflicts/access_lost.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

// An adapter that keeps edits in the staging folder: a never-uploaded folder New holding a
// staged new file a.txt, an edited file plan.txt with a staged edit, and an untouched file.
class LostItem : public testing::ConflictsTest {
 protected:
  void SetUp() override {
    ConflictsTest::SetUp();
    adapter_on_paths_ = false;
    engine();
    add_spaces();
    add_item(10, testing::kTeamBlob, 0, 2, "New", ItemKind::Folder, LocalState::Hydrated);
    add_item(11, testing::kTeamBlob, 0, 10, "a.txt", ItemKind::File, LocalState::Dirty, 3);
    add_item(12, testing::kTeamBlob, 0x12, 2, "plan.txt", ItemKind::File, LocalState::Dirty, 7);
    add_item(13, testing::kTeamBlob, 0x13, 2, "same.txt", ItemKind::File, LocalState::Hydrated, 4);
    stage(11, "staged-a", "new");
    stage(12, "staged-plan", "edited");
  }

  // Writes the content and records a staged row with its byte count, since a staged edit consists
  // of both. A failed ASSERT leaves only this helper, so SetUp would still go on to its next line.
  void stage(std::int64_t item, const std::string& file, const std::string& content) {
    write(std::filesystem::path(".zimbrel/staged") / file, content);
    ASSERT_TRUE(store::put_staged(
        conn(),
        {.item_id = item, .file = file, .size = static_cast<std::int64_t>(content.size())}));
  }
};

TEST_F(LostItem, StagedEditsAreSavedNewItemsForgottenAndEditedFilesRestored) {
  events::ItemChangeList changes;
  unlock();
  auto lost = handle_access_lost(engine(), testing::team_space_id(), false, changes);
  ASSERT_TRUE(lost) << lost.error().text();
  const std::string folder = "Mijn bestanden/Conflicts/Design";
  // The order is part of the check: each destination folder is reported before the copy placed in
  // it, and item 11 is removed before its folder 10. The count of 2 in the problem covers a.txt
  // and plan.txt; same.txt had no edit to keep.
  EXPECT_EQ(testing::describe(changes),
            (std::vector<std::string>{
                "changed Mijn bestanden/Conflicts 1",
                "changed " + folder + " 1",
                "changed " + folder + "/New 1",
                "conflict - Team folders/Design/New/a.txt -> " + folder +
                    "/New/a (conflict from laptop, 2024-05-06 14.07).txt",
                "changed " + folder + "/New/a (conflict from laptop, 2024-05-06 14.07).txt 2",
                "removed 11",
                "removed 10",
                "conflict 12 Team folders/Design/plan.txt -> " + folder +
                    "/plan (conflict from laptop, 2024-05-06 14.07).txt",
                "changed " + folder + "/plan (conflict from laptop, 2024-05-06 14.07).txt 2",
                "changed Team folders/Design/plan.txt 0",
                "problem 4: \"Design\" is now read-only; 2 local change(s) were kept in your "
                "personal drive (Conflicts)",
            }));
  // The staged files now belong to the copies; the lost items hold none.
  EXPECT_EQ(text_value("SELECT group_concat(file, ',') FROM (SELECT file FROM staged "
                       "WHERE item_id > 13 ORDER BY item_id)"),
            "staged-a,staged-plan");
  // SetUp's ids end at 13, so any higher id belongs to a row made while the copies were saved.
  EXPECT_EQ(int_value("SELECT count(*) FROM staged WHERE item_id <= 13"), 0);
  // Items 10 and 11 are gone, 12 went from Dirty to state 0, and 13 keeps the Hydrated state it
  // started with.
  EXPECT_EQ(text_value("SELECT group_concat(id || ':' || local_state, '|') FROM "
                       "(SELECT * FROM items WHERE id BETWEEN 10 AND 13 ORDER BY id)"),
            "12:0|13:1");
  // Children first: a.txt is deleted through the adapter before its folder.
  std::vector<std::string> deletes;
  for (const auto& call : adapter_->calls()) {
    if (call.starts_with("delete")) deletes.push_back(call);
  }
  EXPECT_EQ(deletes, (std::vector<std::string>{"delete Team folders/Design/New/a.txt",
                                               "delete Team folders/Design/New"}));
}

TEST_F(LostItem, AFolderDeeperThan512LevelsIsRefused) {
  // Rows 100 to 613 make a chain of 514 folders: 100 sits in the space's root 2 and each later row
  // has the one before it as parent.
  exec(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 613) "
                  "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) "
                  "SELECT i, {}, NULL, CASE WHEN i = 100 THEN 2 ELSE i - 1 END, 'd', 0, 1 FROM n",
                  testing::kTeamBlob));
  events::ItemChangeList changes;
  auto lost =
      handle_lost_item(engine(), conn(), space_row(testing::kTeamBlob), item_row(100), changes);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(), "invalid input: folder nesting too deep");
}

}  // namespace
}  // namespace zimbrel::core::engine
