// Moves and deletes of nodes, and the keys every attempt carries.
#include <sys/stat.h>

#include <fstream>

#include "engine/downloads/download_commit_checks.hpp"
#include "engine/pull/space_pull.hpp"
#include "engine/scan/full_scan.hpp"
#include "local/placeholder.hpp"
#include "node_jobs_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

using namespace testing;
using store::UploadOp;

TEST_F(MoveJobTest, AMoveSendsNameAndParentAndJournalsRenameOrMove) {
  struct Case {
    const char* name;
    std::string new_name;
    bool into_sub;
    std::optional<std::string> previous;
    store::ActivityKind kind;
  } cases[] = {
      {"renamed in its folder", "b.txt", false, "Personal/a.txt", store::ActivityKind::Rename},
      {"moved to another folder", "b.txt", true, "Personal/b.txt", store::ActivityKind::Move},
      {"no previous path", "c.txt", true, std::nullopt, store::ActivityKind::Move},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM transfer_activity");
    server_.clear_requests();
    place(c.new_name, c.into_sub ? sub_item_ : kRoot);
    const auto row = queue(item_, UploadOp::Move, file_.id, c.previous);

    const auto outcome = move(row);

    ASSERT_TRUE(is_done(outcome)) << describe(outcome);
    const auto sent = server_.requests("PATCH", "/nodes/*");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("idempotency-key"), row.idem_key.to_string());
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"name":"{}","parent_id":"{}"}})", c.new_name,
                                        c.into_sub ? sub_.id : root_node_));
    EXPECT_EQ(server_.node(file_.id)->name, c.new_name);
    EXPECT_EQ(activity(c.kind), 1);
    EXPECT_FALSE(queued(item_, UploadOp::Move));
  }
}

// The node still stands: the server's place wins and the next pull corrects the local side.
TEST_F(MoveJobTest, ARefusedMoveOrAGoneTargetLeavesTheItemAsItIs) {
  struct Case {
    const char* name;
    std::int64_t parent;
    std::function<void()> arrange;
  } cases[] = {
      {"target folder gone", sub_item_, [&] { server_.delete_node(sub_.id); }},
      {"refused", kRoot,
       [&] {
         server_.add_fault({.method = "PATCH",
                            .path = "/nodes/*",
                            .fault = ds::Fault::error(400, "VALIDATION_ERROR")});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = server_.create_file(root_node_, fmt::format("{}.txt", c.name), "x");
    exec(fmt::format("UPDATE items SET node_id = {} WHERE id = {}", blob_of(file_.id), item_));
    place("b.txt", c.parent);
    c.arrange();
    const auto outcome = move(queue(item_, UploadOp::Move, file_.id, "Personal/a.txt"));
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(item_, UploadOp::Move));
    EXPECT_FALSE(queued(item_, UploadOp::Content));
    EXPECT_EQ(node_of_item(item_), file_.id);
    EXPECT_EQ(item_text(item_, "name"), "b.txt");
  }
}

// The folder the file was moved into went on the server before the move reached it: no change
// of the file's will come, so the space is fetched whole and the file goes back where the server
// holds it.
TEST_F(MoveJobTest, AFileMovedIntoAFolderAnotherDeviceDeletedGoesBackToTheServersPlace) {
  const Uuid space = uuid(user_.personal_space_id);
  ASSERT_TRUE(run(pull_space(*shared_, space)));
  fs::create_directories(root_ / "Personal" / "sub");
  fs::rename(root_ / "Personal" / "a.txt", root_ / "Personal" / "sub" / "a.txt");
  place("a.txt", sub_item_);
  server_.delete_node(sub_.id, {.device_id = server_.add_device(user_.id, "other").id});

  const auto outcome = move(queue(item_, UploadOp::Move, file_.id, "Personal/a.txt"));
  ASSERT_TRUE(is_done(outcome)) << describe(outcome);
  ASSERT_TRUE(run(pull_space(*shared_, space)));

  EXPECT_EQ(
      int_value(fmt::format("SELECT parent_id FROM items WHERE node_id = {}", blob_of(file_.id))),
      kRoot);
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "Personal" / "sub"));
  EXPECT_EQ(server_.content(file_.id), "content");
}

// Another device deleted the node, or a folder above it, before the move reached the server:
// what this device kept is created again, what only the server held goes.
TEST_F(MoveJobTest, AMovedItemWhoseNodeIsGoneIsCreatedAgain) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"file purged", [&] { server_.purge_node(file_.id); }},
      {"file deleted", [&] { server_.delete_node(file_.id); }},
      {"folder above deleted", [&] { server_.delete_node(sub_.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sub_ = server_.create_folder(root_node_, fmt::format("{} sub", c.name));
    file_ = server_.create_file(sub_.id, "a.txt", "content");
    exec(fmt::format("UPDATE items SET node_id = {} WHERE id = {}", blob_of(file_.id), item_));
    place(fmt::format("{}.txt", c.name), kRoot);
    c.arrange();
    const auto outcome = move(queue(item_, UploadOp::Move, file_.id, "Personal/sub/a.txt"));
    EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
    EXPECT_FALSE(queued(item_, UploadOp::Move));
    EXPECT_TRUE(queued(item_, UploadOp::Content));
    EXPECT_EQ(node_of_item(item_), std::nullopt);
    EXPECT_EQ(int_value(fmt::format("SELECT local_state FROM items WHERE id = {}", item_)), 2);
  }
}

// A moved folder whose node went with the folder above it: its folders and the files held here
// go up again; a placeholder's content was only on the server, so it goes as the delete took it.
// One written into holds the user's bytes, with no node left to keep them beside: a new file.
TEST_F(MoveJobTest, AMovedFolderWhoseNodeIsGoneKeepsWhatIsHere) {
  const auto old = server_.create_folder(root_node_, "old");
  const auto moved = server_.create_folder(old.id, "moved");
  const auto inner = server_.create_folder(moved.id, "inner");
  const auto kept = server_.create_file(inner.id, "kept.txt", "kept");
  const auto freed = server_.create_file(moved.id, "freed.bin", "only on the server");
  const std::int64_t moved_item = add_item("moved", kRoot, true, moved.id, 1);
  const std::int64_t inner_item = add_item("inner", moved_item, true, inner.id, 1);
  const std::int64_t kept_item = add_item("kept.txt", inner_item, false, kept.id, 1);
  const std::int64_t freed_item = add_item("freed.bin", moved_item, false, freed.id, 0);
  exec(fmt::format("UPDATE items SET size = {}, mtime = {} WHERE id = {}", freed.size_bytes,
                   freed.modified_at, freed_item));
  write_file("moved/inner/kept.txt", "kept");
  const fs::path freed_path = root_ / "Personal" / "moved" / "freed.bin";
  const store::Item placeholder{
      .kind = store::ItemKind::File, .size = freed.size_bytes, .modified_at = freed.modified_at};
  ASSERT_TRUE(local::create_placeholder_file(root_, freed_path, placeholder, 022));
  const auto written = server_.create_file(moved.id, "written.bin", "only on the server too");
  const std::int64_t written_item = add_item("written.bin", moved_item, false, written.id, 0);
  exec(fmt::format("UPDATE items SET size = {}, mtime = {} WHERE id = {}", written.size_bytes,
                   written.modified_at, written_item));
  const fs::path written_path = root_ / "Personal" / "moved" / "written.bin";
  ASSERT_TRUE(local::create_placeholder_file(root_, written_path,
                                             store::Item{.kind = store::ItemKind::File,
                                                         .size = written.size_bytes,
                                                         .modified_at = written.modified_at},
                                             022));
  ASSERT_EQ(::chmod(written_path.c_str(), 0644), 0);
  std::ofstream(written_path, std::ios::binary | std::ios::app) << " and mine";
  exec(fmt::format("INSERT INTO queue_download (item_id, priority, gen) VALUES ({}, 1, 1)",
                   kept_item));
  // Moved in from a place the server still holds: its own move carries it over.
  const auto elsewhere = server_.create_file(root_node_, "elsewhere.txt", "alive");
  const std::int64_t elsewhere_item = add_item("elsewhere.txt", moved_item, false, elsewhere.id, 1);
  write_file("moved/elsewhere.txt", "alive");
  queue(elsewhere_item, UploadOp::Move, elsewhere.id, "Personal/elsewhere.txt");
  server_.delete_node(old.id);

  const auto outcome = move(queue(moved_item, UploadOp::Move, moved.id, "Personal/old/moved"));

  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  EXPECT_FALSE(queued(moved_item, UploadOp::Move));
  for (const std::int64_t folder : {moved_item, inner_item}) {
    EXPECT_EQ(node_of_item(folder), std::nullopt);
    EXPECT_TRUE(queued(folder, UploadOp::Mkdir));
  }
  EXPECT_EQ(node_of_item(kept_item), std::nullopt);
  EXPECT_TRUE(queued(kept_item, UploadOp::Content));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", freed_item)), 0);
  EXPECT_FALSE(fs::exists(freed_path));
  EXPECT_EQ(node_of_item(written_item), std::nullopt);
  EXPECT_TRUE(queued(written_item, UploadOp::Content));
  EXPECT_TRUE(fs::exists(written_path));
  EXPECT_FALSE(local::has_placeholder_mark(root_, written_path));
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "moved" / "inner" / "kept.txt"));
  EXPECT_EQ(node_of_item(elsewhere_item), elsewhere.id);
  EXPECT_TRUE(queued(elsewhere_item, UploadOp::Move));
  EXPECT_FALSE(queued(elsewhere_item, UploadOp::Content));

  ASSERT_TRUE(is_done(create(*queued(moved_item, UploadOp::Mkdir))));
  ASSERT_TRUE(is_done(move(*queued(elsewhere_item, UploadOp::Move))));
  EXPECT_EQ(server_.node(elsewhere.id)->parent_id, node_of_item(moved_item));
}

TEST_F(MoveJobTest, NothingIsSentForAnItemNeverCreatedOrAParentNotYetThere) {
  exec(fmt::format("UPDATE items SET node_id = NULL WHERE id = {}", item_));
  EXPECT_TRUE(is_done(move(queue(item_, UploadOp::Move, file_.id))));
  EXPECT_FALSE(queued(item_, UploadOp::Move));

  exec(fmt::format("UPDATE items SET node_id = {} WHERE id = {}", blob_of(file_.id), item_));
  const std::int64_t fresh = add_item("fresh", kRoot, true);
  place("a.txt", fresh);
  EXPECT_EQ(deferred(move(queue(item_, UploadOp::Move, file_.id))), std::chrono::milliseconds(500));
  EXPECT_TRUE(server_.requests("PATCH", "/nodes/*").empty());
}

TEST_F(MoveJobTest, ATakenNameMovesTheItemToTheFirstFreeNumberedName) {
  server_.create_file(root_node_, "Report.txt", "theirs");
  place("Report.txt", kRoot);
  fs::rename(root_ / "Personal" / "a.txt", root_ / "Personal" / "Report.txt");
  add_item("report (2).txt", kRoot);  // a sibling row, other case
  fs::create_symlink("nowhere", root_ / "Personal" / "Report (3).txt");  // an entry on disk
  const auto row = queue(item_, UploadOp::Move, file_.id, "Personal/a.txt");

  const auto outcome = move(row);

  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  EXPECT_EQ(item_text(item_, "name"), "Report (4).txt");
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Report (4).txt"));
  EXPECT_FALSE(fs::exists(root_ / "Personal" / "Report.txt"));
  EXPECT_TRUE(fs::is_symlink(root_ / "Personal" / "Report (3).txt"));
  const auto again = queued(item_, UploadOp::Move);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row.idem_key);
  EXPECT_EQ(again->previous_path, "Personal/a.txt");
  ASSERT_EQ(sink_->changed().size(), 1u);
  EXPECT_EQ(sink_->changed()[0].name, "Report (4).txt");

  ASSERT_TRUE(is_done(move(*again)));
  EXPECT_EQ(server_.node(file_.id)->name, "Report (4).txt");
}

TEST_F(MoveJobTest, WithoutAFreeNameOrANodeIdNothingChanges) {
  place("Report.txt", kRoot);
  fs::rename(root_ / "Personal" / "a.txt", root_ / "Personal" / "Report.txt");
  // Every numbered name from 2 to 1000 is held by a sibling row.
  exec(
      "WITH RECURSIVE n(k) AS (SELECT 2 UNION ALL SELECT k + 1 FROM n WHERE k < 1000) "
      "INSERT INTO items (id, space_id, parent_id, name, kind) "
      "SELECT 1000 + k, (SELECT space_id FROM items WHERE id = 1), 1, "
      "'Report (' || k || ').txt', 1 FROM n");
  auto row = queue(item_, UploadOp::Move, file_.id);
  auto failed = move_job_effects(*shared_, row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid input: no free name found");
  EXPECT_EQ(item_text(item_, "name"), "Report.txt");
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Report.txt"));

  exec("DELETE FROM items WHERE id > 1000");
  row.node_id.reset();
  failed = move_job_effects(*shared_, row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "protocol: move job has no node id");
  EXPECT_EQ(item_text(item_, "name"), "Report.txt");
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Report.txt")) << "checked before the rename";
  EXPECT_TRUE(sink_->changed().empty());
}

TEST_F(MoveJobTest, DeletesEndOnTheServersAnswer) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool done;
    bool row_kept;
    std::int64_t synced_once;
    std::optional<ErrorCode> code = std::nullopt;
  } cases[] = {
      {"deleted", [] {}, true, false, 1},
      {"already gone", [&] { server_.purge_node(file_.id); }, true, false, 1},
      {"read-only space",
       [&] {
         server_.add_fault({.method = "DELETE",
                            .path = "/nodes/*",
                            .fault = ds::Fault::error(403, "READ_ONLY_SPACE")});
       },
       false, false, 0, ErrorCode::ReadOnlySpace},
      {"unavailable",
       [&] {
         server_.add_fault({.method = "DELETE",
                            .path = "/nodes/*",
                            .times = ds::kAlways,
                            .fault = ds::Fault::error(503, "UNAVAILABLE")});
       },
       false, true, 1, ErrorCode::Unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    server_.clear_requests();
    exec("UPDATE spaces SET synced_once = 1; DELETE FROM queue_upload");
    file_ = server_.create_file(root_node_, fmt::format("{}.txt", c.name), "x");
    c.arrange();
    const auto row = queue(item_, UploadOp::Delete, file_.id);

    const auto outcome = remove(row);

    EXPECT_EQ(is_done(outcome), c.done) << describe(outcome);
    if (c.code) {
      ASSERT_TRUE(std::holds_alternative<CoreError>(outcome));
      EXPECT_EQ(std::get<CoreError>(outcome).server_code(), *c.code);
    }
    EXPECT_EQ(queued(item_, UploadOp::Delete).has_value(), c.row_kept);
    EXPECT_EQ(int_value("SELECT synced_once FROM spaces"), c.synced_once);
    for (const auto& key : keys("DELETE", "/nodes/*")) EXPECT_EQ(key, row.idem_key.to_string());
  }
}

// A device deletes a file before another device's newer version of it reached this device: the
// delete was of the version it knew, and the edit it never saw must survive it, whether it was
// on the server before the delete was asked for or came in while the delete was on its way.
TEST_F(MoveJobTest, ADeleteKeepsAVersionThisDeviceNeverSaw) {
  enum class Edit { None, Before, WhileSent };
  const struct {
    const char* name;
    Edit edit;
    bool kept;
    std::size_t deletes;
  } cases[] = {
      {"the version seen here is current", Edit::None, false, 1},
      {"a newer version before the delete", Edit::Before, true, 0},
      {"a newer version while the delete is held", Edit::WhileSent, true, 1},
  };
  const auto other = server_.add_device(user_.id, "other");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    server_.clear_requests();
    exec("DELETE FROM queue_upload");
    file_ = server_.create_file(root_node_, fmt::format("d{}.txt", n++), "seen here");
    auto row = queue(item_, UploadOp::Delete, file_.id);
    exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}",
                     blob_of(*file_.current_version_id), row.id));
    row = *queued(item_, UploadOp::Delete);
    if (c.edit == Edit::Before) {
      server_.update_file(file_.id, "edited elsewhere", {.device_id = other.id});
    }

    UploadOutcome outcome;
    if (c.edit == Edit::WhileSent) {
      outcome = remove_while_held(
          row, [&] { server_.update_file(file_.id, "edited elsewhere", {.device_id = other.id}); });
    } else {
      outcome = remove(row);
    }

    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_EQ(server_.requests("DELETE", "/nodes/*").size(), c.deletes);
    const auto node = server_.node(file_.id);
    ASSERT_TRUE(node);
    EXPECT_EQ(!node->deleted_at, c.kept) << "the other device's edit went with this delete";
    if (c.kept) {
      EXPECT_EQ(server_.content(file_.id), "edited elsewhere");
    }
    EXPECT_FALSE(queued(item_, UploadOp::Delete));
  }
}

// This device's delete took another device's newer version (its answer was lost), and another
// node took the name before the delete could be undone: the version comes back beside that node
// under the first free numbered name, from the chunks the server holds, and the row ends.
TEST_F(MoveJobTest, AVersionWhoseNameWasTakenComesBackBesideTheNodeThatTookIt) {
  const struct {
    const char* name;
    std::vector<std::string> taken;  // numbered names already on the server
    const char* copy;
  } cases[] = {
      {"the first number free", {}, "e0 (2).txt"},
      {"the first number taken", {"e1 (2).txt"}, "e1 (3).txt"},
  };
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    exec("DELETE FROM queue_upload");
    const std::string name = fmt::format("e{}.txt", n++);
    const auto file = server_.create_file(root_node_, name, "seen here");
    server_.update_file(file.id, "edited elsewhere", elsewhere);
    server_.delete_node(file.id, {.device_id = device_.id});
    const auto taker = server_.create_file(root_node_, name, "took the name", elsewhere);
    for (const auto& taken : c.taken) server_.create_file(root_node_, taken, "taken", elsewhere);
    const auto row = queue(item_, UploadOp::Delete, file.id);
    exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}",
                     blob_of(*file.current_version_id), row.id));

    for (int round = 0; round < 3; ++round) {
      if (const auto r = queued(item_, UploadOp::Delete)) (void)remove(*r);
    }

    EXPECT_FALSE(queued(item_, UploadOp::Delete)) << "the delete never ended";
    EXPECT_EQ(server_.requests("POST", "/nodes/*/restore").size(), 1u)
        << "the restore was asked again";
    EXPECT_TRUE(server_.requests("PATCH", "/nodes/*").empty()) << "a server node was moved";
    EXPECT_EQ(server_.content(taker.id), "took the name");
    EXPECT_EQ(server_.find(user_.personal_space_id, name)->id, taker.id);
    const auto copy = server_.find(user_.personal_space_id, c.copy);
    ASSERT_TRUE(copy) << "the other device's version stayed only in the trash";
    EXPECT_EQ(server_.content(copy->id), "edited elsewhere");
    EXPECT_TRUE(server_.requests("", "/chunks/*").empty()) << "the chunks were sent again";
    ASSERT_TRUE(run(pull_space(*shared_, uuid(user_.personal_space_id))));
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE node_id = {} AND name = '{}'",
                                    blob_of(copy->id), c.copy)),
              1)
        << "the copy never came here";
  }
}

// The same for a folder kept for another device's changes inside it, whose name was taken while
// its restore was under way: what changed comes back in a new folder beside the taker, at its
// place, and what this device knew and deleted stays deleted. A change log cut short cannot tell
// what changed: the folder stays in the trash, and the row still ends.
TEST_F(MoveJobTest, AFolderKeptForAChangeInsideWhoseNameWasTakenComesBackBesideTheTaker) {
  const struct {
    const char* name;
    bool cut_short;  // the change log asks for a snapshot
  } cases[] = {
      {"the change log whole", false},
      {"the change log cut short", true},
  };
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    exec("DELETE FROM queue_upload; UPDATE spaces SET synced_once = 1");
    const std::string name = fmt::format("Kept{}", n++);
    const auto [folder, deep] = folder_made_elsewhere(name, elsewhere);
    const std::int64_t known =
        static_cast<std::int64_t>(server_.space(user_.personal_space_id)->changelog_seq);
    const std::int64_t item = add_item(name, kRoot, true, folder.id, 1);
    server_.update_file(deep.id, "edited elsewhere", elsewhere);
    server_.create_file(folder.id, "new.txt", "made elsewhere", elsewhere);
    const auto gone = server_.create_file(folder.id, "gone.txt", "made and deleted", elsewhere);
    server_.delete_node(gone.id, elsewhere);
    if (c.cut_short) server_.require_snapshot(user_.personal_space_id);
    const auto row = queue(item, UploadOp::Delete, folder.id);
    exec(fmt::format("UPDATE queue_upload SET base_seq = {} WHERE id = {}", known, row.id));
    std::optional<ds::NodeInfo> taker;

    const auto outcome = remove_while_held(
        *queued(item, UploadOp::Delete),
        [&] { taker = server_.create_folder(root_node_, name, elsewhere); }, "POST",
        "/nodes/*/restore");
    for (int round = 0; round < 3; ++round) {
      if (const auto r = queued(item, UploadOp::Delete)) (void)remove(*r);
    }

    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(item, UploadOp::Delete)) << "the delete never ended";
    EXPECT_EQ(server_.requests("POST", "/nodes/*/restore").size(), 1u)
        << "the restore was asked again";
    ASSERT_TRUE(taker);
    EXPECT_FALSE(server_.node(taker->id)->deleted_at);
    EXPECT_EQ(server_.find(user_.personal_space_id, name)->id, taker->id);
    EXPECT_TRUE(server_.children(taker->id).empty());
    EXPECT_TRUE(server_.node(folder.id)->deleted_at);
    EXPECT_EQ(int_value("SELECT synced_once FROM spaces"), 0);
    const auto copy = server_.find(user_.personal_space_id, name + " (2)");
    if (c.cut_short) {
      EXPECT_FALSE(copy) << "a copy made without knowing what changed";
      continue;
    }
    ASSERT_TRUE(copy) << "the other device's changes stayed only in the trash";
    std::vector<std::string> names;
    for (const auto& child : server_.children(copy->id)) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Deep", "new.txt"}));
    const auto edited = server_.find(user_.personal_space_id, name + " (2)/Deep/b.txt");
    ASSERT_TRUE(edited);
    EXPECT_EQ(server_.content(edited->id), "edited elsewhere");
    EXPECT_EQ(server_.children(edited->parent_id.value()).size(), 1u);
    EXPECT_EQ(server_.content(server_.find(user_.personal_space_id, name + " (2)/new.txt")->id),
              "made elsewhere");
    EXPECT_TRUE(server_.requests("", "/chunks/*").empty()) << "the chunks were sent again";
  }
}

// What the copy beside the taker holds: another device's changes below the folder that still
// stand in the trash with it, wherever this device moved them afterwards.
TEST_F(MoveJobTest, AFolderCopyHoldsWhatChangedElsewhereAndStillStandsInTheFolder) {
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  const ds::EditOptions here{.device_id = device_.id};
  const struct {
    const char* name;
    // What happens after the position this device knew, to the folder and its known a.txt.
    std::function<void(const ds::NodeInfo& folder, const ds::NodeInfo& a)> changes;
    std::vector<std::string> copied;
  } cases[] = {
      {"edited elsewhere, then renamed here",
       [&](const ds::NodeInfo&, const ds::NodeInfo& a) {
         server_.update_file(a.id, "edited elsewhere", elsewhere);
         server_.move_node(a.id, std::nullopt, std::string("b.txt"), here);
       },
       {"b.txt"}},
      {"made and deleted elsewhere",
       [&](const ds::NodeInfo& folder, const ds::NodeInfo&) {
         const auto gone = server_.create_file(folder.id, "gone.txt", "deleted", elsewhere);
         server_.delete_node(gone.id, elsewhere);
       },
       {}},
      {"a subfolder made and deleted elsewhere",
       [&](const ds::NodeInfo& folder, const ds::NodeInfo&) {
         server_.create_file(folder.id, "keep.txt", "made elsewhere", elsewhere);
         const auto sub = server_.create_folder(folder.id, "Sub", elsewhere);
         server_.create_file(sub.id, "x.txt", "deleted with Sub", elsewhere);
         // Another time than the folder's own delete, whatever the clock does.
         server_.set_now(1'000'000);
         server_.delete_node(sub.id, elsewhere);
         server_.set_now(std::nullopt);
       },
       {"keep.txt"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t seen = sink_->problem_lines().size();
    exec("DELETE FROM queue_upload; UPDATE spaces SET synced_once = 1");
    const std::string name = fmt::format("Copied{}", n++);
    const auto folder = server_.create_folder(root_node_, name, elsewhere);
    const auto a = server_.create_file(folder.id, "a.txt", "known", elsewhere);
    const std::int64_t known =
        static_cast<std::int64_t>(server_.space(user_.personal_space_id)->changelog_seq);
    const std::int64_t item = add_item(name, kRoot, true, folder.id, 1);
    c.changes(folder, a);
    const auto row = queue(item, UploadOp::Delete, folder.id);
    exec(fmt::format("UPDATE queue_upload SET base_seq = {} WHERE id = {}", known, row.id));

    const auto outcome = remove_while_held(
        *queued(item, UploadOp::Delete),
        [&] { server_.create_folder(root_node_, name, elsewhere); }, "POST", "/nodes/*/restore");

    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(item, UploadOp::Delete)) << "the delete never ended";
    const auto copy = server_.find(user_.personal_space_id, name + " (2)");
    if (c.copied.empty()) {
      EXPECT_FALSE(copy) << "a copy with nothing in it";
      continue;
    }
    ASSERT_TRUE(copy) << "the other device's changes stayed only in the trash";
    std::vector<std::string> names;
    for (const auto& child : server_.children(copy->id)) names.push_back(child.name);
    EXPECT_EQ(names, c.copied);
    EXPECT_EQ(sink_->problem_lines().size(), seen) << "all came back, yet a report";
  }
}

// What cannot come back beside the taker is reported as kept in the server's trash: a version
// whose folder was deleted too, a folder's changes behind a change log cut short.
TEST_F(MoveJobTest, WhatStaysOnlyInTheServersTrashIsReported) {
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  // The reports since `seen` were: one, that it was kept.
  const auto expect_reported = [&](std::size_t seen) {
    const auto problems = sink_->problem_lines();
    ASSERT_EQ(problems.size(), seen + 1) << "the row ended silently";
    const std::string& report = problems.back();
    EXPECT_TRUE(
        report.starts_with(fmt::format("{}: ", static_cast<int>(events::ProblemKind::Preserved))))
        << report;
    EXPECT_NE(report.find("kept in the server's trash"), std::string::npos) << report;
  };
  {
    SCOPED_TRACE("a version whose folder was deleted too");
    const std::size_t seen = sink_->problem_lines().size();
    exec("DELETE FROM queue_upload");
    const auto p = server_.create_folder(root_node_, "P", elsewhere);
    const auto file = server_.create_file(p.id, "f.txt", "seen here");
    server_.update_file(file.id, "edited elsewhere", elsewhere);
    server_.delete_node(file.id, {.device_id = device_.id});
    server_.delete_node(p.id, elsewhere);
    server_.create_folder(root_node_, "P", elsewhere);
    const auto row = queue(item_, UploadOp::Delete, file.id);
    exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}",
                     blob_of(*file.current_version_id), row.id));

    EXPECT_TRUE(is_done(remove(*queued(item_, UploadOp::Delete))));
    expect_reported(seen);
  }
  {
    SCOPED_TRACE("a folder's changes behind a change log cut short");
    const std::size_t seen = sink_->problem_lines().size();
    exec("DELETE FROM queue_upload; UPDATE spaces SET synced_once = 1");
    const auto folder = server_.create_folder(root_node_, "Cut", elsewhere);
    const std::int64_t known =
        static_cast<std::int64_t>(server_.space(user_.personal_space_id)->changelog_seq);
    const std::int64_t item = add_item("Cut", kRoot, true, folder.id, 1);
    server_.create_file(folder.id, "new.txt", "made elsewhere", elsewhere);
    server_.require_snapshot(user_.personal_space_id);
    const auto row = queue(item, UploadOp::Delete, folder.id);
    exec(fmt::format("UPDATE queue_upload SET base_seq = {} WHERE id = {}", known, row.id));

    EXPECT_TRUE(is_done(remove_while_held(
        *queued(item, UploadOp::Delete),
        [&] { server_.create_folder(root_node_, "Cut", elsewhere); }, "POST", "/nodes/*/restore")));
    expect_reported(seen);
  }
  {
    // The log lists the folder's move, not what it held.
    SCOPED_TRACE("a folder moved in elsewhere, which comes back without what it held");
    const std::size_t seen = sink_->problem_lines().size();
    exec("DELETE FROM queue_upload; UPDATE spaces SET synced_once = 1");
    const auto folder = server_.create_folder(root_node_, "Moved", elsewhere);
    const auto outside = server_.create_folder(root_node_, "Outside", elsewhere);
    server_.create_file(outside.id, "held.txt", "only in the trash", elsewhere);
    const std::int64_t known =
        static_cast<std::int64_t>(server_.space(user_.personal_space_id)->changelog_seq);
    const std::int64_t item = add_item("Moved", kRoot, true, folder.id, 1);
    server_.move_node(outside.id, folder.id, std::nullopt, elsewhere);
    const auto row = queue(item, UploadOp::Delete, folder.id);
    exec(fmt::format("UPDATE queue_upload SET base_seq = {} WHERE id = {}", known, row.id));

    EXPECT_TRUE(is_done(remove_while_held(
        *queued(item, UploadOp::Delete),
        [&] { server_.create_folder(root_node_, "Moved", elsewhere); }, "POST",
        "/nodes/*/restore")));
    EXPECT_TRUE(server_.find(user_.personal_space_id, "Moved (2)/Outside"));
    expect_reported(seen);
  }
}

// A copy's creation carries the same key at every retry of the row, so a retry after a lost
// answer, or after a failure part way through a folder's copy, makes no second copy.
TEST_F(MoveJobTest, ARetriedCopyMakesNoSecondCopy) {
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  {
    SCOPED_TRACE("a file's copy whose answers were lost");
    exec("DELETE FROM queue_upload");
    const auto file = server_.create_file(root_node_, "lost.txt", "seen here");
    server_.update_file(file.id, "edited elsewhere", elsewhere);
    server_.delete_node(file.id, {.device_id = device_.id});
    server_.create_file(root_node_, "lost.txt", "took the name", elsewhere);
    const auto row = queue(item_, UploadOp::Delete, file.id);
    exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}",
                     blob_of(*file.current_version_id), row.id));
    server_.add_fault({.method = "POST",
                       .path = "/nodes",
                       .times = ds::kAlways,
                       .fault = ds::Fault::dropped(ds::Drop::BeforeAnswer)});
    EXPECT_FALSE(is_done(remove(*queued(item_, UploadOp::Delete))));
    server_.clear_faults();
    for (int round = 0; round < 3; ++round) {
      if (const auto r = queued(item_, UploadOp::Delete)) (void)remove(*r);
    }

    EXPECT_FALSE(queued(item_, UploadOp::Delete)) << "the delete never ended";
    const auto copy = server_.find(user_.personal_space_id, "lost (2).txt");
    ASSERT_TRUE(copy);
    EXPECT_EQ(server_.content(copy->id), "edited elsewhere");
    EXPECT_FALSE(server_.find(user_.personal_space_id, "lost (3).txt")) << "a second copy";
  }
  {
    SCOPED_TRACE("a folder's copy that failed part way");
    exec("DELETE FROM queue_upload; UPDATE spaces SET synced_once = 1");
    const auto folder = server_.create_folder(root_node_, "Halfway", elsewhere);
    const std::int64_t known =
        static_cast<std::int64_t>(server_.space(user_.personal_space_id)->changelog_seq);
    const std::int64_t item = add_item("Halfway", kRoot, true, folder.id, 1);
    server_.create_file(folder.id, "one.txt", "1", elsewhere);
    server_.create_file(folder.id, "two.txt", "2", elsewhere);
    const auto row = queue(item, UploadOp::Delete, folder.id);
    exec(fmt::format("UPDATE queue_upload SET base_seq = {} WHERE id = {}", known, row.id));
    // The copy of the folder and of one.txt are made, the one of two.txt is refused once.
    server_.add_fault({.method = "POST",
                       .path = "/nodes",
                       .times = 1,
                       .skip = 2,
                       .fault = ds::Fault::error(409, "QUOTA_EXCEEDED")});

    const auto outcome = remove_while_held(
        *queued(item, UploadOp::Delete),
        [&] { server_.create_folder(root_node_, "Halfway", elsewhere); }, "POST",
        "/nodes/*/restore");
    EXPECT_FALSE(is_done(outcome)) << describe(outcome);
    for (int round = 0; round < 3; ++round) {
      if (const auto r = queued(item, UploadOp::Delete)) (void)remove(*r);
    }

    EXPECT_FALSE(queued(item, UploadOp::Delete)) << "the delete never ended";
    const auto copy = server_.find(user_.personal_space_id, "Halfway (2)");
    ASSERT_TRUE(copy);
    std::vector<std::string> names;
    for (const auto& child : server_.children(copy->id)) names.push_back(child.name);
    EXPECT_EQ(names, (std::vector<std::string>{"one.txt", "two.txt"}));
    EXPECT_FALSE(server_.find(user_.personal_space_id, "Halfway (3)")) << "a second copy";
  }
}

// The pull had already met the other device's version: its download found the file gone (the
// user renamed and edited it) and gave up, and the scan then took the file for deleted. The
// delete keeps that version on the server, and it must still come to this device.
TEST_F(MoveJobTest, AVersionADeleteLeftOnTheServerComesHereThoughThePullWentPastIt) {
  const auto other = server_.add_device(user_.id, "other");
  const Uuid space = uuid(user_.personal_space_id);
  const std::string seen = *file_.current_version_id;
  exec(fmt::format("UPDATE items SET version_id = {} WHERE id = {}", blob_of(seen), item_));
  ASSERT_TRUE(run(pull_space(*shared_, space)));
  server_.update_file(file_.id, "edited elsewhere", {.device_id = other.id});
  ASSERT_TRUE(run(pull_space(*shared_, space)));
  ASSERT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_download WHERE item_id = {}", item_)),
            1);

  fs::remove(root_ / "Personal" / "a.txt");
  exec("DELETE FROM queue_download");
  const auto row = queue(item_, UploadOp::Delete, file_.id);
  exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}", blob_of(seen),
                   row.id));
  exec(fmt::format("DELETE FROM items WHERE id = {}", item_));

  const auto outcome = remove(*queued(item_, UploadOp::Delete));
  ASSERT_TRUE(is_done(outcome)) << describe(outcome);
  EXPECT_TRUE(server_.requests("DELETE", "/nodes/*").empty());
  ASSERT_TRUE(run(pull_space(*shared_, space)));

  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE node_id = {} AND name = "
                                  "'a.txt' AND version_id = {}",
                                  blob_of(file_.id),
                                  blob_of(*server_.node(file_.id)->current_version_id))),
            1)
      << "the other device's version never came here";
  // It arrives whole by its download (all-local: no placeholder stands for it meanwhile).
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download q JOIN items i ON i.id = q.item_id "
                      "WHERE i.name = 'a.txt'"),
            1);
}

// The delete took another device's version and the node was put back while its row still stood:
// a pull then passed the node by, as it passes every node this device is deleting. The version
// still comes here once the row ends.
TEST_F(MoveJobTest, AVersionADeleteTookComesHereThoughAPullPassedItWhileTheRowStood) {
  const auto other = server_.add_device(user_.id, "other");
  const Uuid space = uuid(user_.personal_space_id);
  const std::string seen = *file_.current_version_id;
  exec(fmt::format("UPDATE items SET version_id = {} WHERE id = {}", blob_of(seen), item_));
  ASSERT_TRUE(run(pull_space(*shared_, space)));

  fs::remove(root_ / "Personal" / "a.txt");
  const auto row = queue(item_, UploadOp::Delete, file_.id);
  exec(fmt::format("UPDATE queue_upload SET base_version = {} WHERE id = {}", blob_of(seen),
                   row.id));
  exec(fmt::format("DELETE FROM items WHERE id = {}", item_));
  const auto outcome = remove_while_held(*queued(item_, UploadOp::Delete), [&] {
    server_.update_file(file_.id, "edited elsewhere", {.device_id = other.id});
  });
  ASSERT_TRUE(is_done(outcome)) << describe(outcome);
  ASSERT_FALSE(server_.node(file_.id)->deleted_at);
  // The pull that ran while the row stood went past the node's changes.
  exec(fmt::format("UPDATE spaces SET cursor = {} WHERE id = {}",
                   server_.space(user_.personal_space_id)->changelog_seq,
                   blob_of(user_.personal_space_id)));

  ASSERT_TRUE(run(pull_space(*shared_, space)));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE node_id = {} AND version_id = "
                                  "{}",
                                  blob_of(file_.id),
                                  blob_of(*server_.node(file_.id)->current_version_id))),
            1)
      << "the other device's version never came here";
  // It arrives whole by its download (all-local: no placeholder stands for it meanwhile).
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download q JOIN items i ON i.id = q.item_id "
                      "WHERE i.name = 'a.txt'"),
            1);
}

// The user deletes a folder here before another device's change inside it reached this device:
// the delete takes what this device knew, and the change it never saw stays, with the folders
// above it, and comes here. Changes outside the folder, or made here, do not hold it back.
TEST_F(MoveJobTest, AFolderDeleteKeepsAChangeInsideItThisDeviceNeverSaw) {
  enum class When { None, Before, WhileSent, LookFails };
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  const ds::EditOptions here{.device_id = device_.id};
  const Uuid space = uuid(user_.personal_space_id);
  fs::create_directories(root_ / "Personal" / "sub");
  struct Case {
    const char* name;
    When when;
    // Given the folder and the file deep in it; the node that must survive, if any.
    std::function<std::optional<std::string>(const ds::NodeInfo&, const ds::NodeInfo&)> change;
    std::size_t changes_asked;
  } cases[] = {
      {"nothing changed since", When::None,
       [](const ds::NodeInfo&, const ds::NodeInfo&) { return std::optional<std::string>(); }, 0},
      {"a file deep inside edited", When::Before,
       [&](const ds::NodeInfo&, const ds::NodeInfo& deep) {
         return std::optional(server_.update_file(deep.id, "edited elsewhere", elsewhere).id);
       },
       1},
      {"a new file inside", When::Before,
       [&](const ds::NodeInfo& folder, const ds::NodeInfo&) {
         return std::optional(
             server_.create_file(folder.id, "new.txt", "made elsewhere", elsewhere).id);
       },
       1},
      {"a file moved in", When::Before,
       [&](const ds::NodeInfo& folder, const ds::NodeInfo&) {
         const auto moved = server_.create_file(root_node_, "moved.txt", "moved", elsewhere);
         return std::optional(server_.move_node(moved.id, folder.id, std::nullopt, elsewhere).id);
       },
       1},
      {"a file outside edited", When::Before,
       [&](const ds::NodeInfo&, const ds::NodeInfo&) {
         server_.update_file(file_.id, "edited elsewhere", elsewhere);
         return std::optional<std::string>();
       },
       1},
      {"a file inside edited here", When::Before,
       [&](const ds::NodeInfo&, const ds::NodeInfo& deep) {
         server_.update_file(deep.id, "edited here", here);
         return std::optional<std::string>();
       },
       1},
      {"a file deep inside edited while the delete is held", When::WhileSent,
       [&](const ds::NodeInfo&, const ds::NodeInfo& deep) {
         return std::optional(server_.update_file(deep.id, "edited elsewhere", elsewhere).id);
       },
       1},
      // The retry's delete is answered again under its key, and looks again.
      {"a file deep inside edited, the first look failing", When::LookFails,
       [&](const ds::NodeInfo&, const ds::NodeInfo& deep) {
         return std::optional(server_.update_file(deep.id, "edited elsewhere", elsewhere).id);
       },
       1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_faults();
    exec("UPDATE spaces SET synced_once = 1; DELETE FROM queue_upload");
    const std::string name = fmt::format("Docs{}", n++);
    const auto [folder, deep] = folder_made_elsewhere(name, elsewhere);
    // Twice when the feed asked for the space whole (an earlier case's changes met no folder).
    ASSERT_TRUE(run(pull_space(*shared_, space)));
    if (int_value("SELECT synced_once FROM spaces") == 0) {
      ASSERT_TRUE(run(pull_space(*shared_, space)));
    }
    exec("DELETE FROM queue_download");
    const std::int64_t item =
        int_value(fmt::format("SELECT id FROM items WHERE node_id = {}", blob_of(folder.id)));

    std::optional<std::string> kept;
    if (c.when == When::Before || c.when == When::LookFails) kept = c.change(folder, deep);
    fs::remove_all(root_ / "Personal" / name);
    auto scanned = full_scan_job(*shared_);
    ASSERT_TRUE(scanned) << scanned.error().text();
    const auto row = queued(item, UploadOp::Delete);
    ASSERT_TRUE(row);
    server_.clear_requests();

    UploadOutcome outcome;
    if (c.when == When::WhileSent) {
      outcome = remove_while_held(*row, [&] { kept = c.change(folder, deep); });
    } else if (c.when == When::LookFails) {
      const int fault = server_.add_fault({.method = "GET",
                                           .path = "/spaces/*/changes",
                                           .times = ds::kAlways,
                                           .fault = ds::Fault::error(503, "UNAVAILABLE")});
      EXPECT_FALSE(is_done(remove(*row)));
      ASSERT_TRUE(queued(item, UploadOp::Delete)) << "the row went without its look";
      server_.remove_fault(fault);
      server_.clear_requests();
      outcome = remove(*queued(item, UploadOp::Delete));
    } else {
      outcome = remove(*row);
    }

    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(item, UploadOp::Delete));
    EXPECT_EQ(server_.requests("GET", "/spaces/*/changes").size(), c.changes_asked)
        << "a quiet space needs only the delete";
    const auto node = server_.node(folder.id);
    ASSERT_TRUE(node);
    EXPECT_EQ(!node->deleted_at, kept.has_value()) << "the folder went with a change never seen";
    if (!kept) continue;
    EXPECT_FALSE(server_.node(*kept)->deleted_at);
    EXPECT_EQ(int_value("SELECT synced_once FROM spaces"), 0);
    ASSERT_TRUE(run(pull_space(*shared_, space)));
    EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE node_id = {} AND "
                                    "version_id IS {}",
                                    blob_of(*kept),
                                    server_.node(*kept)->current_version_id
                                        ? blob_of(*server_.node(*kept)->current_version_id)
                                        : "NULL")),
              1)
        << "the change never came here";
    EXPECT_TRUE(fs::is_directory(root_ / "Personal" / name));
  }
}

// The pull met another device's edit of a file this device holds, and before its download could
// land the user deleted the file's folder here: the download finds the file gone before the scan
// sees the folder go. That edit was never held here, though the feed position is past it: the
// folder's delete must not take it. The download's request stays for the scan, which puts the
// folder back at once; nothing waits for the space to be fetched whole (which asks for the file
// again, and again each time its download finds it gone before the scan looks).
TEST_F(MoveJobTest, AFolderDeleteKeepsAnEditWhoseDownloadFoundTheFolderGone) {
  shared_->device_id = uuid(device_.id);
  const auto other = server_.add_device(user_.id, "other");
  const ds::EditOptions elsewhere{.device_id = other.id};
  const Uuid space = uuid(user_.personal_space_id);
  fs::create_directories(root_ / "Personal" / "sub");
  const auto folder = server_.create_folder(root_node_, "Docs", elsewhere);
  const auto held = server_.create_file(folder.id, "a.txt", "held here", elsewhere);
  ASSERT_TRUE(run(pull_space(*shared_, space)));
  if (int_value("SELECT synced_once FROM spaces") == 0) {
    ASSERT_TRUE(run(pull_space(*shared_, space)));
  }
  const std::int64_t docs =
      int_value(fmt::format("SELECT id FROM items WHERE node_id = {}", blob_of(folder.id)));
  // The file's content is here, as a download left it.
  const std::int64_t file =
      int_value(fmt::format("SELECT id FROM items WHERE node_id = {}", blob_of(held.id)));
  fs::remove(root_ / "Personal" / "Docs" / "a.txt");
  std::ofstream(root_ / "Personal" / "Docs" / "a.txt") << "held here";
  exec(fmt::format("UPDATE items SET local_state = 1 WHERE id = {}; DELETE FROM queue_download",
                   file));

  server_.update_file(held.id, "edited elsewhere", elsewhere);
  ASSERT_TRUE(run(pull_space(*shared_, space)));
  const std::int64_t gen =
      int_value(fmt::format("SELECT gen FROM queue_download WHERE item_id = {}", file));
  fs::remove_all(root_ / "Personal" / "Docs");
  // The download's commit finds nothing at the file's path.
  {
    store::Tx tx = shared_->db->lock();
    auto checked = tx.connection().immediate_transaction([&]() -> Result<void> {
      auto check = download_commit_checks(
          tx.connection(), *shared_->adapter, root_,
          {.item_id = file, .node_id = uuid(held.id), .gen = gen, .temp = "gone"});
      if (!check) return std::unexpected(std::move(check.error()));
      EXPECT_TRUE(std::holds_alternative<CommitSkip>(*check));
      return {};
    });
    ASSERT_TRUE(checked) << checked.error().text();
  }
  EXPECT_EQ(int_value("SELECT synced_once FROM spaces"), 1);
  auto scanned = full_scan_job(*shared_);
  ASSERT_TRUE(scanned) << scanned.error().text();
  if (const auto row = queued(docs, UploadOp::Delete)) {
    EXPECT_TRUE(is_done(remove(*row)));
  }

  EXPECT_FALSE(server_.node(folder.id)->deleted_at) << "the folder went with an edit never held";
  EXPECT_FALSE(server_.node(held.id)->deleted_at);
  EXPECT_EQ(server_.content(held.id), "edited elsewhere");
  EXPECT_TRUE(fs::is_directory(root_ / "Personal" / "Docs"));
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM queue_download WHERE item_id = {}", file)),
            1)
      << "the edit is not on its way here";
}

TEST_F(MoveJobTest, ADeleteOfWhatNeverReachedTheServerSendsNothing) {
  EXPECT_TRUE(is_done(remove(queue(item_, UploadOp::Delete))));
  EXPECT_FALSE(queued(item_, UploadOp::Delete));
  EXPECT_TRUE(server_.requests("DELETE", "/nodes/*").empty());
}

// A row read again (as after a restart) sends the same key as before.
TEST_F(MoveJobTest, EveryAttemptOfARowCarriesItsKey) {
  const std::int64_t docs = local_folder("Docs");
  place("b.txt", kRoot);
  struct Case {
    const char* name;
    std::int64_t item;
    UploadOp op;
    std::optional<std::string> node;
    const char* method;
    const char* path;
  } cases[] = {
      {"create", docs, UploadOp::Mkdir, std::nullopt, "POST", "/nodes"},
      {"move", item_, UploadOp::Move, file_.id, "PATCH", "/nodes/*"},
      {"delete", item_, UploadOp::Delete, file_.id, "DELETE", "/nodes/*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    const int fault = server_.add_fault({.method = c.method,
                                         .path = c.path,
                                         .times = ds::kAlways,
                                         .fault = ds::Fault::error(503, "UNAVAILABLE")});
    const auto row = queue(c.item, c.op, c.node);
    auto jobs = [&](const store::QueueUploadRow& r) {
      return c.op == UploadOp::Mkdir ? create(r) : c.op == UploadOp::Move ? move(r) : remove(r);
    };
    EXPECT_FALSE(is_done(jobs(row)));
    server_.remove_fault(fault);
    const auto reread = queued(c.item, c.op);
    ASSERT_TRUE(reread);
    const auto outcome = jobs(*reread);
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    const auto sent = keys(c.method, c.path);
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& key : sent) EXPECT_EQ(key, row.idem_key.to_string());
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
