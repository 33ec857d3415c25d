/*
 * Runs content uploads against a fake server that refuses them, loses its answer or answers
 * wrongly, and checks what is left on both sides. Most tests tie an item to a first server
 * version, give it a local edit, change the server or plant a fault, and run the queued job. They
 * then compare the item, its queue row, the conflict copies and the server's content. Two go below
 * the job and call the commit or the reconciling step directly, to pass in values the job would
 * not easily produce. Throughout, neither the server's version nor the local edit may be lost, and
 * a changed upload has to go out under a new key.
 */
#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "chunking/content_hash.hpp"
#include "content_job_fixture.hpp"
#include "engine/base/staged_dir.hpp"
#include "engine/uploads/reconcile_upload.hpp"
#include "engine/uploads/version_commit.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"
#include "wire/json_codec.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
using testing::outcome_text;

// Gives the hash an upload of these bytes would carry, for the test that calls the reconciling
// step without running a job.
wire::ContentHash refused_hash_of(const std::string& bytes) {
  return common::blake3_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Adds edited items, conflict answers and a look at conflict copies to the job fixture. A copy is
// recognised by its id being higher than the item's, so the item must be created before the job
// makes the copy.
class CommitRefusalTest : public testing::ContentJobTest {
 protected:
  // The item `name` mirrors version 1 of a server file and holds a local edit, queued.
  struct Edited {
    std::int64_t id = 0;
    ds::NodeInfo node;
    store::QueueUploadRow row;
  };
  Edited edited(const std::string& name, const std::string& local) {
    Edited e;
    e.id = local_file(name, local);
    e.node = synced(e.id, name, "version one");
    // Set after synced(), so that the item counts as locally edited again whatever state the
    // syncing left. The row queued next carries the node id and is the one the job runs with.
    exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", e.id));
    e.row = queue(e.id, store::UploadOp::Content, e.node.id);
    return e;
  }
  std::string item_hex(std::int64_t id, const std::string& column) {
    // A column that was cleared and one that was never set both read as an empty text, so tests
    // can compare against "".
    return text_value(
        fmt::format("SELECT ifnull(hex({}), '') FROM items WHERE id = {}", column, id));
  }
  // Brings an id into the form SQL hex() returns: no dashes and upper-case digits, so "ab-1f"
  // becomes "AB1F". The cast matters because toupper is undefined for negative char values.
  static std::string hex_id(const std::string& uuid_text) {
    std::string hex;
    for (char c : uuid_text) {
      if (c != '-') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return hex;
  }
  // Items beside `id` under the root: conflict copies.
  std::int64_t copies(std::int64_t id) {
    // Items from earlier rounds of a loop have lower ids than the current one, so they are not
    // counted and need not be deleted.
    return rows(fmt::format("items WHERE parent_id = {} AND id > {}", kRoot, id));
  }
  std::string copy_content(std::int64_t id) {
    // Expects a single copy, since the query has no order; callers assert copies(id) == 1 first.
    // The name is read from the table because the copy is not called what the item is.
    const std::string name = text_value(
        fmt::format("SELECT name FROM items WHERE parent_id = {} AND id > {}", kRoot, id));
    std::ifstream in(root_ / "Personal" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A CONFLICT whose details carry `node` as its current node.
  ds::Fault conflict_with(wire::Node node, bool with_version = true) {
    // Builds the details by hand as {"current_node":{...},"current_version_id":"..."}. Without
    // with_version the second field is left out, which makes the answer malformed on purpose.
    std::string details = R"({"current_node":)" + wire::write_json(node);
    if (with_version) {
      details += fmt::format(
          R"(,"current_version_id":"{}")",
          node.current_version_id ? node.current_version_id->to_string() : Uuid{}.to_string());
    }
    details += "}";
    return ds::Fault::error(409, "CONFLICT", "conflict", details);
  }
};

// A second device commits first; what the refused upload leaves behind.
TEST_F(CommitRefusalTest, ARefusedUploadKeepsTheServerVersionAndTheLocalOne) {
  // Equal content settles the item only if the server's node is alive. In the other cases the
  // local bytes go into a copy, also when they equal those of a deleted node.
  const struct {
    const char* name;
    bool create;  // the item had no node: NAME_TAKEN; else CONFLICT
    bool same;    // the server's new content equals the local one
    bool deleted;
  } cases[] = {
      {"conflict, same content", false, true, false},
      {"conflict, other content", false, false, false},
      {"conflict, same content but deleted", false, true, true},
      {"conflict, other content, deleted", false, false, true},
      {"name taken, same content", true, true, false},
      {"name taken, other content", true, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below span the whole tables, so rows of earlier rounds would be mistaken for this
    // round's.
    exec("DELETE FROM queue_download; DELETE FROM conflicts");
    // A name of its own for each round keeps the server's files apart. The first round uses
    // "r0.txt" with "my local edit 1", as n has been raised by the time the content is made.
    const std::string name = fmt::format("r{}.txt", n++);
    const std::string local = fmt::format("my local edit {}", n);
    const std::string theirs = c.same ? local : "their edit";
    std::int64_t id = 0;
    std::string node_id;
    store::QueueUploadRow row;
    if (c.create) {
      id = local_file(name, local);
      // The item knows nothing of this node, so its upload is a create and runs into the taken
      // name.
      node_id = server_.create_file(root_node_, name, theirs).id;
      row = *queued(id, store::UploadOp::Content);
    } else {
      const Edited e = edited(name, local);
      id = e.id;
      node_id = e.node.id;
      row = e.row;
      // Moves the server on to a second version while the item still refers to the first, so the
      // job's commit is based on an outdated version.
      server_.update_file(node_id, theirs);
    }
    if (c.deleted) {
      // Only the answer says the node is deleted; the server keeps it alive, so its versions and
      // content can still be read below. Using updated_at gives the field a real timestamp.
      wire::Node current = node_of(node_id);
      current.deleted_at = current.updated_at;
      server_.add_fault(
          {.method = "POST", .path = "/nodes/*/commit", .fault = conflict_with(current)});
    }
    // Counted after the other device's change and before the job, so any version the refused
    // upload added would show.
    const std::size_t versions = server_.versions(node_id).size();
    const ds::NodeInfo server_node = *server_.node(node_id);

    EXPECT_EQ(outcome_text(run_job(row)), "done");
    server_.clear_faults();

    // The server's version is never overwritten.
    EXPECT_EQ(server_.versions(node_id).size(), versions);
    EXPECT_EQ(server_.content(node_id), theirs);
    // Either no content row is left or it has a new key. A row with the old key would send the
    // refused request again.
    EXPECT_FALSE(queued(id, store::UploadOp::Content).has_value() &&
                 queued(id, store::UploadOp::Content)->idem_key == row.idem_key);
    if (c.same && !c.deleted) {
      // Taken as uploaded: the item holds the server's node and version.
      EXPECT_EQ(copies(id), 0);
      EXPECT_EQ(rows("conflicts"), 0);
      EXPECT_EQ(item_int(id, "local_state"), 1);
      EXPECT_EQ(item_hex(id, "node_id"), hex_id(node_id));
      EXPECT_EQ(item_hex(id, "version_id"), hex_id(*server_node.current_version_id));
      EXPECT_FALSE(queued(id, store::UploadOp::Content));
      continue;
    }
    // The local one is never dropped: a copy holds it, queued as a new file.
    ASSERT_EQ(copies(id), 1);
    EXPECT_EQ(copy_content(id), local);
    const std::int64_t copy =
        int_value(fmt::format("SELECT id FROM items WHERE parent_id = {} AND id > {}", kRoot, id));
    EXPECT_EQ(item_int(copy, "local_state"), 2);
    EXPECT_TRUE(queued(copy, store::UploadOp::Content));
    EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 0);
    if (c.deleted) {
      // The server's delete is followed: the original item goes and its edit lives on in the copy
      // alone.
      EXPECT_EQ(rows(fmt::format("items WHERE id = {}", id)), 0);
    } else {
      // The item follows the server: a placeholder of its version, fetched first.
      EXPECT_EQ(item_int(id, "local_state"), 0);
      EXPECT_EQ(item_hex(id, "node_id"), hex_id(node_id));
      EXPECT_EQ(item_hex(id, "version_id"), hex_id(*server_node.current_version_id));
      EXPECT_EQ(
          int_value(fmt::format("SELECT priority FROM queue_download WHERE item_id = {}", id)), 0);
      EXPECT_FALSE(queued(id, store::UploadOp::Content));
    }
    // Drops the copy's own upload, which was queued as a new file and is not part of what this
    // round checks.
    exec(fmt::format("DELETE FROM queue_upload WHERE item_id = {}", copy));
  }
}

// The name is taken, yet the request was a commit to an existing node and not a create. The item
// is given up, and the edit survives in a copy recorded with kind 2, where the refusals above
// record kind 0.
TEST_F(CommitRefusalTest, ANameTakenOnACommitKeepsADeleteEditCopy) {
  const Edited e = edited("nt.txt", "my edit");
  server_.add_fault({.method = "POST",
                     .path = "/nodes/*/commit",
                     .fault = ds::Fault::error(409, "NAME_TAKEN", "taken")});

  EXPECT_EQ(outcome_text(run_job(e.row)), "done");

  EXPECT_EQ(rows(fmt::format("items WHERE id = {}", e.id)), 0);
  ASSERT_EQ(copies(e.id), 1);
  EXPECT_EQ(copy_content(e.id), "my edit");
  EXPECT_EQ(int_value("SELECT kind FROM conflicts"), 2);
  // The planted answer replaced the commit, so the server still holds the first version.
  EXPECT_EQ(server_.content(e.node.id), "version one");
}

// An answer that lacks a needed field must be turned down before anything local changes. The
// outcome names the field, so the cause can be read from it.
TEST_F(CommitRefusalTest, AConflictWithoutItsVersionIsAProtocolErrorAndChangesNothing) {
  const Edited e = edited("cv.txt", "my edit");
  server_.update_file(e.node.id, "their edit");
  server_.add_fault({.method = "POST",
                     .path = "/nodes/*/commit",
                     .fault = conflict_with(node_of(e.node.id), false)});

  const std::string outcome = outcome_text(run_job(e.row));

  EXPECT_NE(outcome.find("current_version_id"), std::string::npos) << outcome;
  EXPECT_EQ(copies(e.id), 0);
  EXPECT_EQ(rows("conflicts"), 0);
  EXPECT_EQ(item_hex(e.id, "version_id"), hex_id(*e.node.current_version_id));
  EXPECT_EQ(item_int(e.id, "local_state"), 2);
  // The row is equal as a whole, key included, so a later run can repeat the same request.
  EXPECT_EQ(queued(e.id, store::UploadOp::Content), e.row);
}

TEST_F(CommitRefusalTest, ACommitAnswerWithoutChangelogSeqIsRefusedBeforeTheBookkeeping) {
  const Edited e = edited("cs.txt", "my edit");
  server_.add_fault({.method = "POST",
                     .path = "/nodes/*/commit",
                     .fault = ds::Fault::rewrite([](const std::string& body) {
                       // Removes one field from the answer's body and passes the rest on as the
                       // server wrote it, so the missing field is the sole reason for the refusal.
                       auto json = nlohmann::json::parse(body);
                       json.erase("changelog_seq");
                       return json.dump();
                     })});

  const std::string outcome = outcome_text(run_job(e.row));

  EXPECT_NE(outcome.find("changelog_seq"), std::string::npos) << outcome;
  EXPECT_EQ(item_int(e.id, "local_state"), 2);
  EXPECT_EQ(item_hex(e.id, "version_id"), hex_id(*e.node.current_version_id));
  // With the row untouched, the upload can be repeated under the same key, and the item still
  // refers to the version it was based on.
  EXPECT_EQ(queued(e.id, store::UploadOp::Content), e.row);
}

// Takes two runs. The first finds no node and clears what the item knew of it; the second uploads
// the same file as a create.
TEST_F(CommitRefusalTest, ANodeGoneOnTheServerIsForgottenAndCreatedAnew) {
  const Edited e = edited("gone.txt", "my edit");
  server_.purge_node(e.node.id);

  // A deferral of 0ms asks for another run at once instead of counting the upload as done.
  EXPECT_EQ(outcome_text(run_job(e.row)), "defer 0ms");

  // Ids, hash, size and time all described the purged node. Keeping the node id would send the
  // next run to the same missing node again.
  EXPECT_EQ(item_hex(e.id, "node_id"), "");
  EXPECT_EQ(item_hex(e.id, "content_hash"), "");
  EXPECT_EQ(item_hex(e.id, "version_id"), "");
  EXPECT_EQ(item_int(e.id, "size"), 0);
  EXPECT_EQ(item_int(e.id, "mtime"), 0);
  EXPECT_EQ(item_int(e.id, "local_state"), 2);
  const auto again = queued(e.id, store::UploadOp::Content);
  ASSERT_TRUE(again);
  // What goes out next is a create and not the commit the old key stood for, so it needs a key of
  // its own.
  EXPECT_NE(again->idem_key, e.row.idem_key);
  EXPECT_EQ(int_value(fmt::format("SELECT not_before FROM queue_upload WHERE id = {}", again->id)),
            0);

  EXPECT_EQ(outcome_text(run_job(*again)), "done");
  const auto created = server_.find(personal(), "gone.txt");
  ASSERT_TRUE(created);
  EXPECT_EQ(server_.content(created->id), "my edit");
}

// The folder was deleted elsewhere: restoring it would bring back everything deleted with it.
// The delete is applied here and the folder goes up again as new, holding only the new file.
TEST_F(CommitRefusalTest, ACreateBelowAFolderDeletedOnTheServerSendsTheFolderAgainAsNew) {
  const ds::NodeInfo folder = server_.create_folder(root_node_, "sub");
  // Exists on the server alone and serves as a witness: it would reappear under "sub" if the
  // folder were restored instead of made anew.
  server_.create_file(folder.id, "old.txt", "deleted with the folder");
  const std::int64_t sub = add_item("sub", kRoot, true, folder.id, 1);
  const std::int64_t id = local_file("sub/new.txt", "new below a deleted folder", sub);
  const auto row = *queued(id, store::UploadOp::Content);
  // Deleted after the items were set up, so the local side still takes the folder for a live
  // parent when the job starts.
  server_.delete_node(folder.id);

  EXPECT_EQ(outcome_text(run_job(row)), "defer 0ms");

  EXPECT_TRUE(server_.node(folder.id)->deleted_at) << "the deleted folder was restored";
  EXPECT_TRUE(server_.requests("POST", "/nodes/*/restore").empty());
  const auto mkdir = queued(sub, store::UploadOp::Mkdir);
  ASSERT_TRUE(mkdir);
  // The folder has to go up before the file, because the file's create needs the id of the new
  // parent node.
  EXPECT_EQ(outcome_text(run_job(*mkdir)), "done");
  const auto again = queued(id, store::UploadOp::Content);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row.idem_key);
  EXPECT_EQ(outcome_text(run_job(*again)), "done");
  const auto made = server_.find(personal(), "sub");
  ASSERT_TRUE(made);
  // Same path but another id, so this is a new folder and not the old one brought back.
  EXPECT_NE(made->id, folder.id);
  EXPECT_EQ(server_.content(server_.find(personal(), "sub/new.txt")->id),
            "new below a deleted folder");
  EXPECT_FALSE(server_.find(personal(), "sub/old.txt"));
}

TEST_F(CommitRefusalTest, AnAnswerLostOnTheWayIsReplayedUnderTheSameKey) {
  const Edited e = edited("lost.txt", "my edit");
  // The server carries out the commit and then drops the connection, so the client cannot tell
  // whether its request took effect.
  server_.add_fault({.method = "POST",
                     .path = "/nodes/*/commit",
                     .fault = ds::Fault::dropped(ds::Drop::BeforeAnswer).with_apply(true)});

  EXPECT_EQ(outcome_text(run_job(e.row)), "done");

  const auto commits = server_.requests("POST", "/nodes/*/commit");
  // Both requests came from one run. Sharing a key, they add one version between them: the first
  // plus the edit makes 2, where a second commit taken as new would make 3.
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].header("idempotency-key"), commits[1].header("idempotency-key"));
  EXPECT_EQ(server_.versions(e.node.id).size(), 2u);
  EXPECT_EQ(server_.content(e.node.id), "my edit");
  EXPECT_EQ(item_int(e.id, "local_state"), 1);
}

TEST_F(CommitRefusalTest, AModificationTimeBeyondTheRangeIsSentAsItsLastInstant) {
  const std::int64_t id = local_file("late.txt", "from the far future");
  const auto row = *queued(id, store::UploadOp::Content);
  store::ItemRow item;
  {
    // The block ends the Tx before the upload starts, so the test does not hold the database lock
    // while the code under test needs it.
    store::Tx tx = shared_->db->lock();
    item = **store::load_item(tx.connection(), id);
  }
  // Calls the commit directly so that modified_at can be the largest value of its type, far past
  // the last year a four-digit date can show. The result is ignored, as the body that was sent is
  // what counts.
  CommitInput input{.row = row,
                    .item = item,
                    .file = chunked({"from the far future"}),
                    .modified_at = std::numeric_limits<Micros>::max(),
                    .staged = std::nullopt,
                    .parent_node_id = uuid(root_node_)};

  (void)run(commit_upload(shared_, input));

  const auto created = server_.requests("POST", "/nodes");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(created[0].body)["modified_at"], "9999-12-31T23:59:59.999999Z");
}

TEST_F(CommitRefusalTest, SameContentSavedAgainAfterTheHashIsNotCountedAsSynced) {
  const Edited e = edited("again.txt", "my edit");
  // The refusal then carries content equal to what the job hashed, which by itself would settle
  // the item.
  server_.update_file(e.node.id, "my edit");  // the other device sent the same bytes

  // The hook runs once the file has been hashed and before the commit, so the save falls into the
  // gap where the hash no longer describes the file.
  const auto outcome = run_job(
      e.row, {.after_chunking = [&] { write_file("again.txt", "saved once more, longer"); }});

  EXPECT_EQ(outcome_text(outcome), "done");
  // The server's version is still taken over, as it does hold the hashed bytes. The later save is
  // then queued on top of it under a new key.
  EXPECT_EQ(item_hex(e.id, "version_id"), hex_id(*server_.node(e.node.id)->current_version_id));
  EXPECT_EQ(item_int(e.id, "local_state"), 2);
  const auto again = queued(e.id, store::UploadOp::Content);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, e.row.idem_key);
}

TEST_F(CommitRefusalTest, ReconcilingLeavesANewerStagedEditAndNeverTakesAnUnhashedNode) {
  const struct {
    const char* name;
    bool newer_staged;
    bool hash_absent;
  } cases[] = {{"a newer staged edit", true, false}, {"a node without hash", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DELETE FROM conflicts");
    const Edited e = edited(fmt::format("k{}.txt", n++), "my edit");
    std::optional<store::StagedRow> staged;
    if (c.newer_staged) {
      // The job is given a row for "uploaded" while the table holds "newer", as if another save
      // had been staged during the upload.
      staged = store::StagedRow{.item_id = e.id, .file = "uploaded", .size = 1, .mtime = 1};
      store::Tx tx = shared_->db->lock();
      ASSERT_TRUE(store::put_staged(tx.connection(),
                                    {.item_id = e.id, .file = "newer", .size = 2, .mtime = 2}));
    }
    // Other content for the staged case; for the other, the same bytes, but no hash to show it.
    const std::string theirs = c.newer_staged ? "their edit" : "my edit";
    wire::Node node = node_of(server_.update_file(e.node.id, theirs).id);
    // The bytes are equal, but without a hash nothing proves it, so the node must be treated as
    // holding other content.
    if (c.hash_absent) node.content_hash.reset();

    // Called without a job or a request, since both cases depend on what is passed in: a staged
    // row that is out of date, or a node with no hash.
    auto done = reconcile_upload_job(*shared_, {.node = node,
                                                .row = e.row,
                                                .staged = staged,
                                                .content_hash = refused_hash_of("my edit"),
                                                .hashed_from = {}});

    ASSERT_TRUE(done) << done.error().text();
    if (c.newer_staged) {
      // Nothing is touched when a newer edit waits: no copy, the same queue row and the old
      // version, so the next upload meets the conflict with the newer content.
      EXPECT_EQ(copies(e.id), 0);
      EXPECT_EQ(queued(e.id, store::UploadOp::Content), e.row);
      EXPECT_EQ(item_hex(e.id, "version_id"), hex_id(*e.node.current_version_id));
    } else {
      // One needless copy is the price of not knowing. Taking the node as equal could drop the
      // local edit.
      EXPECT_EQ(copies(e.id), 1);
      EXPECT_EQ(rows("conflicts"), 1);
      exec(fmt::format("DELETE FROM items WHERE parent_id = {} AND id > {}", kRoot, e.id));
    }
    exec("DELETE FROM queue_upload");
  }
}

}  // namespace
}  // namespace zimbrel::core::engine
