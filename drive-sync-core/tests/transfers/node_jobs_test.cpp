/*
 * Runs the folder creation, move and delete jobs against a test drive server and checks the
 * outcome, the requests sent, the queue and the local items and files. A test arranges both sides,
 * queues a row and hands it to create, move or remove. Done goes with a deleted row. A defer of 0
 * ns means that the job has queued its row again under a fresh key, one of 500 ms that the parent
 * has no node on the server yet. An error drops the row or keeps it with its key, depending on the
 * server's code.
 */
#include "engine/node_jobs.hpp"

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/local_rename.hpp"
#include "remote/node_requests.hpp"
#include "store/transfer_activity.hpp"
#include "upload_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
namespace fs = std::filesystem;
using store::UploadOp;

bool is_done(const store::UploadOutcome& o) { return std::holds_alternative<store::UploadDone>(o); }
// Empty for Done and for an error, so comparing the result with a duration checks the kind of
// outcome too.
std::optional<std::chrono::nanoseconds> deferred(const store::UploadOutcome& o) {
  if (const auto* d = std::get_if<store::UploadDefer>(&o)) return d->after;
  return std::nullopt;
}
std::string describe(const store::UploadOutcome& o) {
  if (is_done(o)) return "Done";
  if (auto d = deferred(o)) return fmt::format("Defer {} ns", d->count());
  return std::get<CoreError>(o).text();
}

class NodeJobsTest : public testing::UploadTest {
 protected:
  store::UploadOutcome create(const store::QueueUploadRow& row) {
    return run(run_folder_creation(shared_, row));
  }
  store::UploadOutcome move(const store::QueueUploadRow& row) {
    return run(run_move(shared_, row));
  }
  store::UploadOutcome remove(const store::QueueUploadRow& row) {
    return run(run_delete(shared_, row));
  }
  // A local folder with its item, not yet on the server.
  std::int64_t local_folder(const std::string& name, std::int64_t parent = kRoot) {
    // The name doubles as a path: "Outer/Inner" makes both directories, but the item gets the
    // whole text as its name under the given parent. A test with a nested folder sets the item's
    // name and parent_id right by SQL afterwards.
    fs::create_directories(root_ / "Personal" / name);
    return add_item(name, parent, true);
  }
  std::string item_text(std::int64_t id, const std::string& expr) {
    return text_value(fmt::format("SELECT {} FROM items WHERE id = {}", expr, id));
  }
  // Turns the stored 16 bytes into the dashed lower-case form of the server's ids, 32 hex digits
  // cut 8-4-4-4-12. A NULL column becomes an empty text through coalesce and so nullopt.
  std::optional<std::string> node_of_item(std::int64_t id) {
    const std::string hex = item_text(id, "coalesce(lower(hex(node_id)), '')");
    if (hex.empty()) return std::nullopt;
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
  }
  // A request without the header is listed as an empty string rather than left out, so it fails a
  // comparison with the row's key.
  std::vector<std::string> keys(const std::string& method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server_.requests(method, path)) {
      out.push_back(r.header("idempotency-key").value_or(""));
    }
    return out;
  }
  std::int64_t activity(store::ActivityKind kind) {
    return int_value(fmt::format("SELECT count(*) FROM transfer_activity WHERE kind = {}",
                                 static_cast<int>(kind)));
  }
};

TEST_F(NodeJobsTest, AFolderIsCreatedWithTheRowsKeyAndStoredOnItsItem) {
  const std::int64_t docs = local_folder("Docs");
  // The column counts microseconds: the last six digits must come back as the fraction .123456 in
  // modified_at.
  exec(fmt::format("UPDATE items SET mtime = 1700000000123456 WHERE id = {}", docs));
  const auto row = queue(docs, UploadOp::Mkdir);

  const auto outcome = create(row);

  ASSERT_TRUE(is_done(outcome)) << describe(outcome);
  const auto made = server_.find(user_.personal_space_id, "Docs");
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->folder);
  EXPECT_EQ(node_of_item(docs), made->id);
  EXPECT_FALSE(queued(docs, UploadOp::Mkdir));
  EXPECT_EQ(activity(store::ActivityKind::Create), 1);
  const auto sent = server_.requests("POST", "/nodes");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("idempotency-key"), row.idem_key.to_string());
  // Compared as text, so the order of the fields and the absence of further ones are checked as
  // well.
  EXPECT_EQ(sent[0].body,
            fmt::format(R"({{"space_id":"{}","parent_id":"{}","name":"Docs","kind":"folder",)"
                        R"("modified_at":"2023-11-14T22:13:20.123456Z"}})",
                        user_.personal_space_id, root_node_));
  ASSERT_EQ(sink_->changed().size(), 1u);
  EXPECT_EQ(sink_->changed()[0].id, docs);
}

// A row can be outdated by the time its job runs. An item that already has a node id, is a file or
// no longer exists leaves nothing to create, and the job then settles the row as Done instead of
// reporting an error.
TEST_F(NodeJobsTest, NothingToCreateDeletesTheRowWithoutARequest) {
  const auto server_docs = server_.create_folder(root_node_, "Made");
  struct Case {
    const char* name;
    std::function<std::int64_t()> item;
  } cases[] = {
      {"created already", [&] { return add_item("Made", kRoot, true, server_docs.id); }},
      {"a file", [&] { return add_item("f.txt", kRoot, false); }},
      {"gone",
       [&] {
         const std::int64_t id = add_item("Gone", kRoot, true);
         exec(fmt::format("DELETE FROM items WHERE id = {}", id));
         return id;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = c.item();
    const auto outcome = create(queue(id, UploadOp::Mkdir));
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(id, UploadOp::Mkdir));
  }
  // The folder "Made" was put on the server directly, which is not logged as a request, so the
  // list has to be empty.
  EXPECT_TRUE(server_.requests("POST", "/nodes").empty());
}

TEST_F(NodeJobsTest, AFolderWaitsForItsParentsCreation) {
  const std::int64_t outer = local_folder("Outer");
  const std::int64_t inner = local_folder("Outer/Inner");
  exec(fmt::format("UPDATE items SET parent_id = {}, name = 'Inner' WHERE id = {}", outer, inner));
  const auto inner_row = queue(inner, UploadOp::Mkdir);

  // Outer has no node id yet, so there is no parent_id to send. The job waits instead of failing,
  // and the same inner_row, key included, succeeds once Outer has been created.
  EXPECT_EQ(deferred(create(inner_row)), std::chrono::milliseconds(500));
  EXPECT_TRUE(server_.requests("POST", "/nodes").empty());

  ASSERT_TRUE(is_done(create(queue(outer, UploadOp::Mkdir))));
  ASSERT_TRUE(is_done(create(inner_row)));
  EXPECT_TRUE(server_.find(user_.personal_space_id, "Outer/Inner"));
}

TEST_F(NodeJobsTest, AGoneParentIsRestoredUnderAFreshKeyAndTheCreationQueuedAgain) {
  const auto parent = server_.create_folder(root_node_, "Parent");
  const std::int64_t parent_item = add_item("Parent", kRoot, true, parent.id, 1);
  fs::create_directories(root_ / "Personal" / "Parent" / "Child");
  const std::int64_t child = add_item("Child", parent_item, true);
  // The parent's item keeps its node id, so nothing on the local side shows the deletion; the job
  // learns of it from the server.
  server_.delete_node(parent.id);
  const auto row = queue(child, UploadOp::Mkdir);

  const auto outcome = create(row);

  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  const auto restores = server_.requests("POST", "/nodes/*/restore");
  ASSERT_EQ(restores.size(), 1u);
  EXPECT_EQ(restores[0].path(), "/api/v1/nodes/" + parent.id + "/restore");
  // An idempotency key stands for one request. The restore is another request than the creation
  // and therefore needs a key of its own.
  EXPECT_NE(restores[0].header("idempotency-key"), row.idem_key.to_string());
  EXPECT_FALSE(server_.node(parent.id)->deleted_at);
  const auto again = queued(child, UploadOp::Mkdir);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row.idem_key);
  // Restoring the parent doesn't count as a failed attempt of the child's creation.
  EXPECT_EQ(again->attempts, 0u);
  ASSERT_TRUE(is_done(create(*again)));
}

// Both sides have a "Docs" with no link between them. The job doesn't merge them: it renames the
// local folder and its item to "Docs (2)" and queues the creation again, so that both folders
// exist in the end.
TEST_F(NodeJobsTest, ATakenFolderNameMovesTheLocalFolderAsideAndCreatesItAgain) {
  const auto theirs = server_.create_folder(root_node_, "Docs");
  const std::int64_t docs = local_folder("Docs");
  // Shows that the directory itself was renamed and its contents went along.
  std::ofstream(root_ / "Personal" / "Docs" / "inside.txt") << "mine";
  const auto row = queue(docs, UploadOp::Mkdir);

  const auto outcome = create(row);

  EXPECT_EQ(deferred(outcome), std::chrono::nanoseconds(0)) << describe(outcome);
  EXPECT_EQ(item_text(docs, "name"), "Docs (2)");
  EXPECT_EQ(node_of_item(docs), std::nullopt) << "the existing node is not adopted";
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Docs (2)" / "inside.txt"));
  EXPECT_FALSE(fs::exists(root_ / "Personal" / "Docs"));
  const auto again = queued(docs, UploadOp::Mkdir);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row.idem_key);

  // A queue row carries no name; the second run takes it from the item, which by now says "Docs
  // (2)".
  ASSERT_TRUE(is_done(create(*again)));
  EXPECT_EQ(node_of_item(docs), server_.find(user_.personal_space_id, "Docs (2)")->id);
  EXPECT_EQ(server_.find(user_.personal_space_id, "Docs")->id, theirs.id);
}

TEST_F(NodeJobsTest, ACreatedFolderWhoseItemWentIsQueuedForDeletion) {
  const std::int64_t docs = local_folder("Docs");
  const auto row = queue(docs, UploadOp::Mkdir);
  // Sends the creation by hand and removes the item before the answer is handled. That puts the
  // removal between request and answer, a moment that running the whole job would not hit
  // reliably.
  auto answer = run(remote::create_node(*shared_->remote,
                                        {.space_id = uuid(user_.personal_space_id),
                                         .parent_id = uuid(root_node_),
                                         .name = "Docs",
                                         .kind = NodeKind::Folder},
                                        row.idem_key));
  ASSERT_TRUE(answer) << answer.error().text();
  exec(fmt::format("DELETE FROM items WHERE id = {}", docs));

  ASSERT_TRUE(finish_create_job(*shared_, row, *answer));

  EXPECT_FALSE(queued(docs, UploadOp::Mkdir));
  // Without this row the folder would stay on the server with no item that refers to it. The node
  // id must come from the answer, since the item that would have stored it is gone.
  const auto removal = queued(docs, UploadOp::Delete);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->node_id, answer->node.id);
}

// The id that the answer brings for docs is already held by placed. The item whose creation was
// queued wins: it takes the id, the other item is deleted, and the sink is told of the removal.
TEST_F(NodeJobsTest, ACreatedNodeTakesItsIdFromAnotherItemThatHeldIt) {
  const auto made = server_.create_folder(root_node_, "Docs");
  const std::int64_t placed = add_item("Docs", kRoot, true, made.id, 1);
  const std::int64_t docs = local_folder("Docs.local");
  exec(fmt::format("UPDATE items SET name = 'Docs' WHERE id = {}", docs));
  const auto row = queue(docs, UploadOp::Mkdir);

  ASSERT_TRUE(finish_create_job(*shared_, row, {.node = node_of(made.id)}));

  EXPECT_EQ(node_of_item(docs), made.id);
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", placed)), 0);
  EXPECT_EQ(sink_->removed(), std::vector<std::int64_t>{placed});
}

// Where the server put a new node is compared with where the item is, names after NFC.
TEST_F(NodeJobsTest, ANodePlacedElsewhereQueuesAMoveBack) {
  const auto other_folder = server_.create_folder(root_node_, "Other");
  const std::int64_t other_item = add_item("Other", kRoot, true, other_folder.id, 1);
  // In the first case U+00E9 and e followed by U+0301 are the same letter after NFC, so a
  // difference in encoding alone queues no move.
  struct Case {
    const char* name;
    std::string local_name;
    std::string server_parent;
    std::string server_name;
    std::optional<std::string> previous;  // none: no move queued
  } cases[] = {
      {"same name in NFC", "Caf\u00e9", root_node_, "Cafe\u0301", std::nullopt},
      {"another name", "Mine", root_node_, "Theirs", "Personal/Theirs"},
      {"another folder", "Moved", other_folder.id, "Moved", "Personal/Other/Moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t item = add_item(c.local_name, kRoot, true);
    const auto made = server_.create_folder(c.server_parent, c.server_name);
    ASSERT_TRUE(
        finish_create_job(*shared_, queue(item, UploadOp::Mkdir), {.node = node_of(made.id)}));
    const auto back = queued(item, UploadOp::Move);
    ASSERT_EQ(back.has_value(), c.previous.has_value());
    if (back) {
      // previous_path is the node's place on the server, not an earlier local one. The item stays
      // "Mine", and the queued move starts from "Personal/Theirs".
      EXPECT_EQ(back->previous_path, c.previous);
      EXPECT_EQ(back->node_id, uuid(made.id));
    }
  }
  // Placing a node inside Other must not cost that folder its own item.
  EXPECT_EQ(int_value(fmt::format("SELECT count(*) FROM items WHERE id = {}", other_item)), 1);
}

// Adds a folder and a file that exist on the server and as items linked by node id, so a test can
// change one side and let the job carry the change over.
class MoveJobTest : public NodeJobsTest {
 protected:
  void SetUp() override {
    NodeJobsTest::SetUp();
    sub_ = server_.create_folder(root_node_, "sub");
    sub_item_ = add_item("sub", kRoot, true, sub_.id, 1);
    file_ = server_.create_file(root_node_, "a.txt", "content");
    item_ = add_item("a.txt", kRoot, false, file_.id, 1);
    std::ofstream(root_ / "Personal" / "a.txt") << "content";
  }
  // The user renamed or moved the file locally.
  void place(const std::string& name, std::int64_t parent) {
    // Changes the item row and not the disk; tests that look at files rename them as well. The
    // name goes into the SQL text as it is, so it must not contain a single quote.
    exec(fmt::format("UPDATE items SET name = '{}', parent_id = {} WHERE id = {}", name, parent,
                     item_));
  }

  ds::NodeInfo sub_, file_;
  std::int64_t sub_item_ = 0, item_ = 0;
};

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
    // The cases build on each other's state, so the journal and the request log are emptied to
    // keep the expected counts at 1.
    exec("DELETE FROM transfer_activity");
    server_.clear_requests();
    place(c.new_name, c.into_sub ? sub_item_ : kRoot);
    // The kind follows from the folder of previous_path against the item's folder now.
    // "Personal/a.txt" and the root give Rename, "Personal/b.txt" and sub give Move. In the third
    // case the file stays in sub and just its name changes, yet with no previous path to compare
    // it is journaled as Move.
    const auto row = queue(item_, UploadOp::Move, file_.id, c.previous);

    const auto outcome = move(row);

    ASSERT_TRUE(is_done(outcome)) << describe(outcome);
    const auto sent = server_.requests("PATCH", "/nodes/*");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("idempotency-key"), row.idem_key.to_string());
    // Name and parent go out together even if one of them is unchanged, as parent_id is in the
    // first case.
    EXPECT_EQ(sent[0].body, fmt::format(R"({{"name":"{}","parent_id":"{}"}})", c.new_name,
                                        c.into_sub ? sub_.id : root_node_));
    EXPECT_EQ(server_.node(file_.id)->name, c.new_name);
    EXPECT_EQ(activity(c.kind), 1);
    EXPECT_FALSE(queued(item_, UploadOp::Move));
  }
}

TEST_F(MoveJobTest, AVanishedOrRefusedMoveLeavesTheItemAsItIs) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"node gone", [&] { server_.purge_node(file_.id); }},
      {"refused",
       [&] {
         server_.add_fault({.method = "PATCH",
                            .path = "/nodes/*",
                            .fault = ds::Fault::error(400, "VALIDATION_ERROR")});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case purges its node, so each case links the item to a new file.
    file_ = server_.create_file(root_node_, fmt::format("{}.txt", c.name), "x");
    exec(fmt::format("UPDATE items SET node_id = {} WHERE id = {}", blob_of(file_.id), item_));
    place("b.txt", kRoot);
    c.arrange();
    const auto outcome = move(queue(item_, UploadOp::Move, file_.id, "Personal/a.txt"));
    // Done means here that the row is settled, not that the server took the new name. The item
    // keeps both "b.txt" and its node id, and no further attempt is queued.
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    EXPECT_FALSE(queued(item_, UploadOp::Move));
    EXPECT_EQ(node_of_item(item_), file_.id);
    EXPECT_EQ(item_text(item_, "name"), "b.txt");
  }
}

TEST_F(MoveJobTest, NothingIsSentForAnItemNeverCreatedOrAParentNotYetThere) {
  // The queue row does carry a node id, but for a move the item's own column decides: with NULL
  // there, the row is dropped without a request.
  exec(fmt::format("UPDATE items SET node_id = NULL WHERE id = {}", item_));
  EXPECT_TRUE(is_done(move(queue(item_, UploadOp::Move, file_.id))));
  EXPECT_FALSE(queued(item_, UploadOp::Move));

  exec(fmt::format("UPDATE items SET node_id = {} WHERE id = {}", blob_of(file_.id), item_));
  // This folder has no node id, so a move into it has no parent_id to send and waits like the
  // creation of a child does.
  const std::int64_t fresh = add_item("fresh", kRoot, true);
  place("a.txt", fresh);
  EXPECT_EQ(deferred(move(queue(item_, UploadOp::Move, file_.id))), std::chrono::milliseconds(500));
  EXPECT_TRUE(server_.requests("PATCH", "/nodes/*").empty());
}

TEST_F(MoveJobTest, ATakenNameMovesTheItemToTheFirstFreeNumberedName) {
  // This file has no local item, so the clash comes to light in the server's answer to the move.
  server_.create_file(root_node_, "Report.txt", "theirs");
  place("Report.txt", kRoot);
  fs::rename(root_ / "Personal" / "a.txt", root_ / "Personal" / "Report.txt");
  add_item("report (2).txt", kRoot);  // a sibling row, other case
  // The link's target doesn't exist, so a check that follows links would call the name free and
  // the rename would replace the link. With (2) held by a row and (3) by this entry, the first
  // free name is (4).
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
  // The new row keeps the path from before the first move, though the file was called "Report.txt"
  // in between.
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
  // Calls the step that picks the free name and renames the file directly, with no request before
  // it. Both failures below must come before anything has changed on disk, in the item or in the
  // sink.
  auto failed = move_job_effects(*shared_, row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "invalid input: no free name found");
  EXPECT_EQ(item_text(item_, "name"), "Report.txt");
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Report.txt"));

  // The filler rows have the ids 1002 to 2000, so this removes them and leaves the item under
  // test.
  exec("DELETE FROM items WHERE id > 1000");
  // "Report (2).txt" is free again, so the missing node id alone has to stop the job.
  row.node_id.reset();
  failed = move_job_effects(*shared_, row);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "protocol: move job has no node id");
  EXPECT_EQ(item_text(item_, "name"), "Report.txt");
  EXPECT_TRUE(fs::exists(root_ / "Personal" / "Report.txt")) << "checked before the rename";
  EXPECT_TRUE(sink_->changed().empty());
}

TEST_F(MoveJobTest, DeletesEndOnTheServersAnswer) {
  // A node that is already gone counts as deleted. READ_ONLY_SPACE ends in an error that drops the
  // row and sets synced_once to 0, whereas UNAVAILABLE keeps the row for a later attempt and
  // leaves synced_once at 1.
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
    // Faults, the synced_once flag and kept rows would otherwise carry over: the read-only case
    // clears the flag, and the last fault doesn't run out by itself.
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

TEST_F(MoveJobTest, ADeleteOfWhatNeverReachedTheServerSendsNothing) {
  // The item still has a node id, but a delete goes by the one in its queue row, unlike a move.
  // Without it there is no node to name to the server, and the row is dropped.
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
    // Stays in force for the whole first run, retries included, until it is removed by its id
    // below.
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
    // Loads the row from the database again, so the second run uses the stored key and not the
    // copy held in memory.
    const auto reread = queued(c.item, c.op);
    ASSERT_TRUE(reread);
    const auto outcome = jobs(*reread);
    EXPECT_TRUE(is_done(outcome)) << describe(outcome);
    const auto sent = keys(c.method, c.path);
    // The failing run sends its request three times, the run after the fault is removed sends it
    // once.
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& key : sent) EXPECT_EQ(key, row.idem_key.to_string());
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
