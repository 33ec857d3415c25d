/*
 * Adds, changes and removes spaces on a test server, runs reconcile(), and compares the result
 * with the rows in the local database, the folders under the sync root and the events the sink
 * recorded. A space gets its row, root item and folder from reconcile(), so the tests that fetch
 * content call it before pull(). Losing membership takes the space out of the next listing, and
 * that next reconcile() dismantles it. Some tests write rows with SQL to start from a state that
 * an interrupted or earlier run would leave. The sink gathers events across calls, so tests clear
 * it before a step whose events they compare exactly.
 */
#include "engine/pull/spaces_reconcile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "child_process.hpp"
#include "pull_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using testing::PullTest;

// Sorts the folders so that expectations do not depend on the order of the rows. The order is by
// byte value: capitals come before '_', and '_' before small letters, so "Teammappen/Design"
// precedes "Teammappen/_", which precedes "Teammappen/a_b_ c".
std::vector<std::string> dirs(const std::vector<store::SpaceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.local_dir);
  std::sort(out.begin(), out.end());
  return out;
}

class SpacesReconcile : public PullTest {
 protected:
  // The membership set here is what puts the space in this user's listing. The returned value was
  // taken when the space was made, before the membership; the tests use its id and root_node_id.
  testing::ds::SpaceInfo team(const std::string& name,
                              testing::ds::Permission permission = testing::ds::Permission::Write) {
    auto space = server_.add_space(testing::ds::SpaceKind::Team, name);
    server_.set_member(space.id, user_.id, permission);
    return space;
  }
  // Keeps the events for spaces added or removed and drops others, such as "changed" and "problem"
  // lines. Sorted, because the order in which spaces are announced is not part of what is tested.
  std::vector<std::string> space_lines() {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.starts_with("space ")) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SpacesReconcile, TheFirstListingMakesRowsRootItemsAndFolders) {
  const auto design = team("Design");
  team("Ops", testing::ds::Permission::Read);
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  // Three rows from two team() calls: the personal space is already on the server.
  EXPECT_EQ(dirs(*rows), (std::vector<std::string>{"Mijn bestanden", "Team folders/Design",
                                                   "Team folders/Ops"}));
  EXPECT_EQ(space_lines(),
            (std::vector<std::string>{"space added Mijn bestanden (Personal) kind 0 read-only 0",
                                      "space added Team folders/Design (Design) kind 1 read-only 0",
                                      "space added Team folders/Ops (Ops) kind 1 read-only 1"}));
  const auto row = space_of(design.id);
  ASSERT_TRUE(row);
  // Reconciling makes the row but fetches no content: the cursor stays at 0 and synced_once false
  // until a pull has run.
  EXPECT_FALSE(row->synced_once);
  EXPECT_EQ(row->cursor, 0);
  ASSERT_TRUE(row->root_item_id);
  const auto root = item_at("Team folders/Design");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->id, *row->root_item_id);
  // The root item has no parent item. The space's row points to it through root_item_id instead.
  EXPECT_FALSE(root->parent_id);
  EXPECT_EQ(root->node_id, uuid(design.root_node_id));
  EXPECT_EQ(root->local_state, store::LocalState::Hydrated);
  // Read permission takes the write bits off the space's own folder, 0755 to 0555. The container
  // above stays writable whatever its spaces allow, as new space folders are made in it.
  EXPECT_EQ(mode("Team folders/Design"), 0755);
  EXPECT_EQ(mode("Team folders/Ops"), 0555);
  EXPECT_EQ(mode("Team folders"), 0755);
  EXPECT_TRUE(root->file_id);

  // A second listing changes nothing and adds nothing.
  sink_->clear();
  auto again = reconcile();
  ASSERT_TRUE(again) << again.error().text();
  // The result holds known spaces as well as new ones, so it still has three rows although nothing
  // was added.
  EXPECT_EQ(again->size(), 3u);
  EXPECT_TRUE(space_lines().empty());
}

TEST_F(SpacesReconcile, NamesFollowTheLocaleTheContainerOnceChosenAndStayFree) {
  shared_->english = false;
  team("Design");
  ASSERT_TRUE(reconcile());
  EXPECT_TRUE(exists("Teammappen/Design"));
  // Once there, the container stays whatever the locale; new names never meet old ones.
  shared_->english = true;
  // Differs from "Design" in case alone and still counts as taken, so it becomes "design (2)".
  team("design");
  // Slash and colon each become '_' and the final dot goes, which gives "a_b_ c".
  team("a/b: c.");
  // Nothing is left once the dots are gone, so the folder is called "_".
  team("...");
  // Cut to 255 bytes, the longest single file name that common Linux file systems take.
  team(std::string(300, 'x'));
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(dirs(*rows),
            (std::vector<std::string>{"Mijn bestanden", "Teammappen/Design", "Teammappen/_",
                                      "Teammappen/a_b_ c", "Teammappen/design (2)",
                                      "Teammappen/" + std::string(255, 'x')}));
  EXPECT_TRUE(exists("Teammappen/" + std::string(255, 'x')));
}

TEST_F(SpacesReconcile, ALongTeamNameStillSyncs) {
  std::string name;
  // Two bytes of UTF-8 for one character, so the name is 600 bytes long.
  for (int i = 0; i < 300; ++i) name += "\xC3\xA9";
  const auto space = team(name);
  server_.create_file(space.root_node_id, "a.txt", "hello", by_other());
  ASSERT_TRUE(reconcile());
  std::string folder = "Team folders/";
  // 127 characters make 254 bytes. A cut at exactly 255 would split the 128th character and leave
  // invalid UTF-8, so the name ends one byte short of the limit.
  for (int i = 0; i < 127; ++i) folder += "\xC3\xA9";
  ASSERT_TRUE(exists(folder));
  auto pulled = pull(space.id);
  ASSERT_TRUE(pulled) << pulled.error().text();
  land_downloads();
  EXPECT_EQ(read(folder + "/a.txt"), "hello");
  EXPECT_TRUE(space_of(space.id)->synced_once);
}

TEST_F(SpacesReconcile, KnownSpacesTakeTheServersNamePermissionAndQuota) {
  const auto design = team("Design");
  // These five bytes are the quota_used of 5 that every round below expects.
  server_.create_file(design.root_node_id, "five.txt", "12345", by_other());
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));

  struct Case {
    std::optional<std::uint64_t> limit;
    // Uploads are blocked once the used size reaches the limit: 5 of 100 leaves room, 5 of 5 is
    // already full, and 5 of 4 is over. Without a limit there is no block.
    bool block_after;
  } cases[] = {{std::nullopt, false}, {100, false}, {5, true}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit ? static_cast<int>(*c.limit) : -1);
    server_.set_quota(design.id, c.limit);
    // Starts each round blocked, so the first two cases show that reconcile() clears a stale
    // block, and the last two that it leaves a block that still applies.
    exec(fmt::format("UPDATE spaces SET upload_block = 1 WHERE id = {}", blob(design.id)));
    ASSERT_TRUE(reconcile());
    const auto row = space_of(design.id);
    EXPECT_EQ(row->upload_block, c.block_after);
    // No limit is stored as null, not as 0, which would read as a full space.
    EXPECT_EQ(row->quota_limit, c.limit ? std::optional<std::int64_t>(*c.limit) : std::nullopt);
    EXPECT_EQ(row->quota_used, 5);
  }

  // Read-only and back: the tree follows.
  server_.set_member(design.id, user_.id, testing::ds::Permission::Read);
  // The space is known by now, so this covers the mode of an existing folder being changed, not of
  // a new one being made.
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(space_of(design.id)->permission, wire::Permission::Read);
  EXPECT_EQ(mode("Team folders/Design"), 0555);
  server_.set_member(design.id, user_.id, testing::ds::Permission::Write);
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(mode("Team folders/Design"), 0755);

  // A new name on the server: the row takes it, the folder keeps its own.
  sink_->clear();
  // Renames the space in the listing's response alone; the server's own record still says
  // "Design".
  server_.add_fault({.method = "GET",
                     .path = "/spaces",
                     .fault = testing::ds::Fault::rewrite([](const std::string& body) {
                       std::string out = body;
                       // The closing quote is part of the match, so a longer name that starts with
                       // Design is left alone. If the text were not found, the body would pass
                       // unchanged and the name check below would fail.
                       const std::string from = "\"name\":\"Design\"";
                       if (auto at = out.find(from); at != std::string::npos) {
                         out.replace(at, from.size(), "\"name\":\"Design 2\"");
                       }
                       return out;
                     })});
  ASSERT_TRUE(reconcile());
  EXPECT_EQ(space_of(design.id)->name, "Design 2");
  EXPECT_EQ(space_of(design.id)->local_dir, "Team folders/Design");
  // Compares all events, not just the space lines: a rename gives one change on the existing
  // folder and no removal or second "space added".
  EXPECT_EQ(lines(), std::vector<std::string>{"changed Team folders/Design 1"});
}

TEST_F(SpacesReconcile, SharedSpacesGetNoRowAndKeepOneTheyHave) {
  const auto shared = server_.add_space(testing::ds::SpaceKind::Shared, "Shared");
  server_.set_member(shared.id, user_.id, testing::ds::Permission::Write);
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  // The one row is the personal space; being a member of a shared space with write permission is
  // not enough to get one.
  EXPECT_EQ(rows->size(), 1u);
  EXPECT_FALSE(space_of(shared.id));
  // A row of a space the server now lists as shared is neither updated nor dismantled.
  exec(
      fmt::format("INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) VALUES "
                  "({}, 1, 'Old name', 1, {}, 'Team folders/Old name')",
                  blob(shared.id), blob(shared.root_node_id)));
  auto again = reconcile();
  ASSERT_TRUE(again) << again.error().text();
  // The personal space and the row inserted by hand. Its name differs from the server's "Shared",
  // so an update would show in the next check.
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(space_of(shared.id)->name, "Old name");
}

TEST_F(SpacesReconcile, ALostSpaceIsDismantledKeepingWhatWasNotSynced) {
  use_save_space();  // a placeholder it leaves is what the dismantling clears
  const auto design = team("Design");
  const auto spec = server_.create_file(design.root_node_id, "spec.txt", "spec", by_other());
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(design.id));
  // A placeholder stands on disk with no permission bits at all.
  ASSERT_EQ(mode("Team folders/Design/spec.txt"), 0);
  // Written straight to disk with no scan after it, so no item row knows this file.
  write("Team folders/Design/draft.txt", "not synced");
  // Read now because the row is gone after the removal.
  const auto root_item = *space_of(design.id)->root_item_id;
  // A waiting upload that refers to the root item, to show that the queue is emptied along with
  // the items.
  exec(fmt::format(
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES ({}, 1, {}, x'01')",
      root_item, blob(design.id)));

  sink_->clear();
  server_.remove_member(design.id, user_.id);
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(dirs(*rows), std::vector<std::string>{"Mijn bestanden"});
  EXPECT_FALSE(space_of(design.id));
  EXPECT_EQ(
      int_value(fmt::format("SELECT count(*) FROM items WHERE space_id = {}", blob(design.id))), 0);
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
  EXPECT_FALSE(exists("Team folders/Design"));
  EXPECT_EQ(mode("Team folders"), 0755);
  // The kept file moves to a folder named after the space. The message below counts one item:
  // spec.txt is on the server and is not kept.
  EXPECT_EQ(read("Saved changes/Design/draft.txt"), "not synced");
  const std::vector<std::string> seen = lines();
  EXPECT_NE(std::find(seen.begin(), seen.end(),
                      fmt::format("problem 6: you no longer have access to \"Design\"; 1 local "
                                  "item(s) that were not synced were kept in {}",
                                  (root_ / "Saved changes/Design").native())),
            seen.end());
  // The notice is the space as it was, for the console's line.
  EXPECT_EQ(seen.back(), "space removed Team folders/Design (Design)");
  (void)spec;
}

// Files named like junk were never synced: when access to their space is lost they are the
// user's only copy, kept with the rest, in their folders.
TEST_F(SpacesReconcile, ALostSpaceKeepsLocalFilesWithJunkNamesToo) {
  // In the last case the pull has already made Sub with in.txt in it. The user's file there brings
  // Sub along, but in.txt was synced and stays out. The count is 2, for "._spec.txt" and Sub,
  // while the list has three entries because it goes into folders.
  const struct {
    const char* space;
    std::vector<std::string> written;  // below the space's folder
    std::vector<std::string> kept;     // below the saved-changes folder of the space
    int count;                         // top-level entries kept
  } cases[] = {
      {"T3", {"notes.tmp"}, {"notes.tmp"}, 1},
      {"T4", {"notes.tmp", "draft.txt"}, {"draft.txt", "notes.tmp"}, 2},
      {"T5", {"Sub/~$report.docx", "._spec.txt"}, {"._spec.txt", "Sub", "Sub/~$report.docx"}, 2},
  };
  // The rounds share one server and sync root, so each needs a space name of its own to get a
  // separate saved-changes folder.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.space);
    const auto space = team(c.space);
    server_.create_file(space.root_node_id, "spec.txt", "spec", by_other());
    const auto sub = server_.create_folder(space.root_node_id, "Sub", by_other());
    server_.create_file(sub.id, "in.txt", "in", by_other());
    ASSERT_TRUE(reconcile());
    ASSERT_TRUE(pull(space.id));
    const std::string folder = std::string("Team folders/") + c.space;
    ASSERT_TRUE(item_at(folder + "/Sub/in.txt"));
    // The content names its own path, so a file kept under the wrong name would show when read
    // back.
    for (const std::string& rel : c.written) write(folder + "/" + rel, "mine: " + rel);

    sink_->clear();
    server_.remove_member(space.id, user_.id);
    auto rows = reconcile();
    ASSERT_TRUE(rows) << rows.error().text();
    EXPECT_FALSE(exists(folder));
    const std::filesystem::path saved = root_ / "Saved changes" / c.space;
    std::vector<std::string> kept;
    // The walk yields folders as well as files, which is why "Sub" is expected as an entry itself.
    for (auto it = std::filesystem::recursive_directory_iterator(saved);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      kept.push_back(std::filesystem::relative(it->path(), saved).native());
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.kept);
    for (const std::string& rel : c.written) {
      EXPECT_EQ(read(std::string("Saved changes/") + c.space + "/" + rel), "mine: " + rel);
    }
    const std::vector<std::string> seen = lines();
    EXPECT_NE(std::find(seen.begin(), seen.end(),
                        fmt::format("problem 6: you no longer have access to \"{}\"; {} local "
                                    "item(s) that were not synced were kept in {}",
                                    c.space, c.count, (saved).native())),
              seen.end())
        << fmt::format("{}", fmt::join(seen, "\n"));
  }
}

TEST_F(SpacesReconcile, ARowLeftBeingRemovedIsRevivedOrDismantledAgain) {
  const auto design = team("Design");
  const auto gone = team("Gone");
  ASSERT_TRUE(reconcile());
  // Both rows start with the same flag, so the listing alone decides: Design is still in it and
  // has the flag cleared, Gone is not and its removal is finished.
  exec(fmt::format("UPDATE spaces SET removing = 1 WHERE id IN ({}, {})", blob(design.id),
                   blob(gone.id)));
  server_.remove_member(gone.id, user_.id);
  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(dirs(*rows), (std::vector<std::string>{"Mijn bestanden", "Team folders/Design"}));
  EXPECT_FALSE(space_of(design.id)->removing);
  EXPECT_FALSE(space_of(gone.id));
  EXPECT_FALSE(exists("Team folders/Gone"));
}

// A removal cut after its files and folder went (a kill before its rows were deleted) meets
// nothing on disk the next time: it ends, and the listing with it, instead of failing there for
// good (no pass would get past the listing then).
TEST_F(SpacesReconcile, ARemovalCutAfterItsFolderWentEndsTheNextTime) {
  const auto gone = team("Gone");
  server_.create_file(gone.root_node_id, "spec.txt", "spec", by_other());
  ASSERT_TRUE(reconcile());
  ASSERT_TRUE(pull(gone.id));
  // Makes sure there is an item row below the root to delete; otherwise the test would pass
  // without meeting the missing file.
  ASSERT_TRUE(item_at("Team folders/Gone/spec.txt"));
  exec(fmt::format("UPDATE spaces SET removing = 1 WHERE id = {}", blob(gone.id)));
  // Deletes on disk only. The rows for the space and its items stay, as they would after the kill.
  std::filesystem::remove_all(root_ / "Team folders/Gone");
  server_.remove_member(gone.id, user_.id);

  auto rows = reconcile();
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(dirs(*rows), std::vector<std::string>{"Mijn bestanden"});
  EXPECT_FALSE(space_of(gone.id));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE space_id = {}", blob(gone.id))),
            0);
  EXPECT_FALSE(exists("Team folders/Gone"));
}

// Root passes every permission check: the user nobody shows what a removed space folder leaves
// its parent as.
TEST_F(SpacesReconcile, AfterARemovalTheContainerStillTakesNewFoldersAsTheUser) {
  // The entry also gives the group id. The group is passed to setpriv by number below, as the name
  // of nobody's group differs between Linux systems.
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no nobody";
  const auto design = team("Design");
  team("Ops");
  ASSERT_TRUE(reconcile());
  // Something the engine does not know keeps the folder until it is cleared.
  write("Team folders/Design/draft.txt", "not synced");
  // The sync root belongs to nobody, and the folders above it let nobody through.
  for (std::filesystem::path p = root_; p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    // The walk goes from the sync root up to "/", which is its own parent. Adding 0011 lets group
    // and others pass through without listing, for example 0700 becomes 0711.
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
  }
  // The iterator does not yield root_ itself, so that is handed over separately after the loop.
  // lchown changes a link and not what it points to.
  for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
    ASSERT_EQ(::lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  ASSERT_EQ(::lchown(root_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

  server_.remove_member(design.id, user_.id);
  ASSERT_TRUE(reconcile());
  EXPECT_FALSE(exists("Team folders/Design"));
  // With 0755 only the owner may add entries, so the mkdir below works only if the container also
  // still belongs to nobody.
  EXPECT_EQ(mode("Team folders"), 0755);
  // As nobody, in a child spawned without a fork of this threaded process.
  auto mkdir = zimbrel::testing::ChildProcess::program(
      "/usr/bin/setpriv", {"--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                           "--clear-groups", "mkdir", (root_ / "Team folders" / "New").native()});
  ASSERT_TRUE(mkdir.started());
  // setpriv replaces itself with mkdir, so this exit status is mkdir's own.
  EXPECT_TRUE(zimbrel::testing::exited_with(mkdir.wait(), 0));
  EXPECT_TRUE(exists("Team folders/New"));
}

}  // namespace
}  // namespace zimbrel::core::engine
