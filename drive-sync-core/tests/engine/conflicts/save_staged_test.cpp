/*
 * Checks what happens to a staged local edit that has to be saved as a conflict copy. The fixture
 * writes one staged file and describes it in staged_, and save() hands both to save_staged_change
 * for a path in the team space. The tests follow the edit into the personal space, where it
 * becomes a new item with queued uploads, and into the Saved changes folder when that space cannot
 * take it. The rest covers how the Conflicts folder and the file name are chosen when names are
 * taken. Expected names depend on the device name and the clock that the shared fixture gives the
 * engine.
 */
#include "engine/conflicts/save_staged.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "conflicts_fixture.hpp"
#include "engine/conflicts/child_names.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

// The stem, then the engine's device name "laptop" and a time, then the extension. A change to the
// fixture's device name, clock or offset changes this text, and the tests compare it exactly.
constexpr const char* kStagedCopyName = "notes (conflict from laptop, 2024-05-06 14.07).txt";

class SaveStaged : public testing::ConflictsTest {
 protected:
  // Gives each test an engine and one staged edit. No spaces exist yet, so a test calls
  // add_spaces() before save().
  void SetUp() override {
    ConflictsTest::SetUp();
    // Has to come before engine(), which builds the adapter from this flag on its first call and
    // returns the same engine afterwards.
    adapter_on_paths_ = false;
    engine();
    write(".zimbrel/staged/edit-1", "staged edit");
    // The size 11 is the byte count of "staged edit". base_version and shell_has are set on
    // purpose, so that the first test can see both cleared in the row saved for the copy.
    staged_ = {.item_id = 12,
               .file = "edit-1",
               .size = 11,
               .mtime = 1'700'000'000'000'000,
               .base_version = Uuid{},
               .shell_has = true,
               .content_hash = wire::ContentHash{}};
  }

  // The path is fixed: a file in Specs inside the space folder Design. Both saving places keep the
  // Design/Specs part and drop "Team folders". Without an item_id, the edit is saved for a path
  // alone.
  Result<void> save(std::optional<std::int64_t> item_id, events::ItemChangeList& changes) {
    return save_staged_change(engine(), conn(), space_row(testing::kTeamBlob), item_id,
                              "Team folders/Design/Specs/notes.txt", staged_, changes);
  }

  // "name:kind:state" of the children of `parent`, in id order.
  std::string children(std::int64_t parent) {
    // group_concat over no rows is NULL, which text_value would turn into "?", so coalesce makes
    // it an empty string. The inner SELECT supplies the id order. A hydrated folder named
    // Conflicts reads "Conflicts:0:1".
    return text_value(fmt::format(
        "SELECT coalesce(group_concat(name || ':' || kind || ':' || local_state, '|'), '') "
        "FROM (SELECT * FROM items WHERE parent_id = {} ORDER BY id)",
        parent));
  }

  store::StagedRow staged_;
};

// Follows one save through every place it leaves a trace: the item tree, the staged row, the
// upload queue, the conflicts table, the change list and the adapter.
TEST_F(SaveStaged, IntoThePersonalSpaceAsANewDirtyFileWithItsUploadsAndConflict) {
  add_spaces();
  events::ItemChangeList changes;
  auto saved = save(12, changes);
  ASSERT_TRUE(saved) << saved.error().text();

  // Walks down from Conflicts by parent id, so a Design or Specs folder made under the wrong
  // parent is not found and the lookup fails.
  const std::int64_t conflicts = int_value("SELECT id FROM items WHERE name = 'Conflicts'");
  const std::int64_t design = int_value(
      fmt::format("SELECT id FROM items WHERE parent_id = {} AND name = 'Design'", conflicts));
  const std::int64_t specs = int_value(
      fmt::format("SELECT id FROM items WHERE parent_id = {} AND name = 'Specs'", design));
  EXPECT_EQ(children(1), "Conflicts:0:1");
  EXPECT_EQ(children(specs), fmt::format("{}:1:2", kStagedCopyName));
  const std::int64_t copy =
      int_value(fmt::format("SELECT id FROM items WHERE parent_id = {}", specs));
  // Size and time come from the staged row and are stored as the local values too. The closing
  // 1111 is four IS NULL tests: the copy has no node, content hash, version or file id.
  EXPECT_EQ(text_value(fmt::format(
                "SELECT hex(space_id) || ' ' || size || ' ' || mtime || ' ' || local_size || ' ' "
                "|| local_mtime || ' ' || (node_id IS NULL) || (content_hash IS NULL) || "
                "(version_id IS NULL) || (file_id IS NULL) FROM items WHERE id = {}",
                copy)),
            "01000000000000000000000000000000 11 1700000000000000 11 1700000000000000 1111");
  // The staged row is now keyed by the copy. Its base version is gone and shell_has is 0, although
  // staged_ had both set, while file, size and the 32-byte hash are carried over.
  EXPECT_EQ(text_value(fmt::format("SELECT file || ' ' || size || ' ' || (base_version IS NULL) || "
                                   "' ' || shell_has || ' ' || length(content_hash) FROM staged "
                                   "WHERE item_id = {}",
                                   copy)),
            "edit-1 11 1 0 32");
  // Four uploads in id order, matching the three new folders from the top down and then the file,
  // so each parent is queued ahead of what it contains.
  EXPECT_EQ(text_value("SELECT group_concat(op, ',') FROM (SELECT op FROM queue_upload "
                       "WHERE space_id = x'01000000000000000000000000000000' ORDER BY id)"),
            "2,2,2,1");
  const std::string copy_path =
      fmt::format("Mijn bestanden/Conflicts/Design/Specs/{}", kStagedCopyName);
  EXPECT_EQ(text_value("SELECT item_id || ' ' || kind || ' ' || original_path || ' -> ' || "
                       "copy_path FROM conflicts"),
            "12 1 Team folders/Design/Specs/notes.txt -> " + copy_path);
  // The order matters to whoever reads the list: folders from the top down, then the conflict,
  // then the copy it names.
  EXPECT_EQ(testing::describe(changes),
            (std::vector<std::string>{
                "changed Mijn bestanden/Conflicts 1",
                "changed Mijn bestanden/Conflicts/Design 1",
                "changed Mijn bestanden/Conflicts/Design/Specs 1",
                "conflict 12 Team folders/Design/Specs/notes.txt -> " + copy_path,
                "changed " + copy_path + " 2",
            }));
  EXPECT_EQ(adapter_->calls().back(), "materialize " + copy_path);
  // The staged file now belongs to the copy; nothing was written to disk by the engine.
  EXPECT_EQ(read(".zimbrel/staged/edit-1"), "staged edit");
}

// Each case disables the personal space in one way only, so each update also undoes the one
// before: the second restores the root item and the third restores the permission.
TEST_F(SaveStaged, WithoutAUsablePersonalSpaceTheContentIsCopiedToSavedChanges) {
  add_spaces();
  struct Case {
    const char* update;  // of the personal space's row
    const char* kept_as;
  } cases[] = {
      {"root_item_id = NULL", "notes.txt"},
      {"permission = 0, root_item_id = 1", kStagedCopyName},
      {"permission = 1, removing = 1", "notes (conflict from laptop, 2024-05-06 14.07) (2).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    exec(fmt::format("UPDATE spaces SET {} WHERE id = {}", c.update, testing::kPersonalBlob));
    events::ItemChangeList changes;
    ASSERT_TRUE(save(std::nullopt, changes));
    const auto kept = root_ / "Saved changes/Design/Specs" / c.kept_as;
    EXPECT_EQ(read(kept.lexically_relative(root_)), "staged edit");
    EXPECT_EQ(testing::describe(changes),
              std::vector<std::string>{fmt::format(
                  "problem 6: a local change in \"Design\" could not be synced and was kept in {}",
                  kept.native())});
  }
  // The two items are the ones add_spaces() made, so the fallback adds no item and records no
  // conflict. The problem entry in the change list is what reports it.
  EXPECT_EQ(int_value("SELECT count(*) FROM items"), 2);
  EXPECT_EQ(int_value("SELECT count(*) FROM conflicts"), 0);
  // The content was copied, not moved: the staged file is still there after three saves.
  EXPECT_EQ(read(".zimbrel/staged/edit-1"), "staged edit");
}

// A folder named exactly "Conflicts" is reused. A file of that name, or a folder differing only in
// case, is not reused but still blocks the name, so the new folder becomes "Conflicts (2)".
TEST_F(SaveStaged, TheConflictsFolderIsReusedOrMadeUnderAFreeName) {
  struct Case {
    const char* name;
    ItemKind kind;
    const char* folders;  // children of the personal root afterwards
  } cases[] = {
      {"Conflicts", ItemKind::Folder, "Conflicts:0:1"},
      {"Conflicts", ItemKind::File, "Conflicts:1:1|Conflicts (2):0:1"},
      {"conflicts", ItemKind::Folder, "conflicts:0:1|Conflicts (2):0:1"},
  };
  add_spaces();
  // Ids well above those the saves take.
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folders);
    // Keeps only the two items of add_spaces(), so folders made by one case cannot be reused by
    // the next.
    exec("DELETE FROM items WHERE id > 2; DELETE FROM staged; DELETE FROM queue_upload;");
    id += 100;
    add_item(id, testing::kPersonalBlob, static_cast<int>(id), 1, c.name, c.kind,
             LocalState::Hydrated);
    events::ItemChangeList changes;
    auto saved = save(std::nullopt, changes);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(children(1), c.folders);
  }
}

// "plan.txt" clashes with the database row "Plan.TXT" when case is ignored, and "plan (2).txt"
// exists only on disk, so the first free name is "plan (3).txt". Checking just one of the two
// places would return a name already in use. The number goes before the extension.
TEST_F(SaveStaged, FreeChildFileNameAsksTheDatabaseAndTheDisk) {
  add_spaces();
  add_item(10, testing::kPersonalBlob, 0, 1, "Plan.TXT", ItemKind::File, LocalState::Dirty);
  write("Mijn bestanden/plan (2).txt", "on disk only");
  struct Case {
    const char* name;
    const char* free;
  } cases[] = {
      {"plan.txt", "plan (3).txt"},
      {"other.txt", "other.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto free = free_child_file_name(engine(), conn(), 1, c.name);
    ASSERT_TRUE(free) << free.error().text();
    EXPECT_EQ(*free, c.free);
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
