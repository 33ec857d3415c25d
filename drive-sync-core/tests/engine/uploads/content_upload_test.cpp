/*
 * Runs upload jobs against the test drive server and checks what the job returned, what the server
 * received and what the database holds afterwards. A test usually writes a file through the
 * fixture, bends the item or the server into the state it is about, runs the queued row and
 * compares. In the raw SQL, local_state 0 is a placeholder, 1 Hydrated, 2 Dirty and 3 Uploading.
 * The seams passed to run_job act in the middle of a job, and faults added to the server replace
 * its answers until they run out or are cleared.
 */
#include "engine/uploads/content_upload.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "content_job_fixture.hpp"
#include "engine/base/staged_dir.hpp"
#include "local/placeholder.hpp"
#include "store/local_chunks.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
using testing::eventually;
using testing::outcome_text;

// Empty for a job that is done or deferred as well as for an error without a server code, so
// comparing with a code also proves that the job failed.
std::optional<ErrorCode> code_of(const UploadOutcome& outcome) {
  const auto* error = std::get_if<CoreError>(&outcome);
  return error ? error->server_code() : std::nullopt;
}

class ContentUploadTest : public testing::ContentJobTest {
 protected:
  // Creations come first and commits after them, whatever order they arrived in. Chunk checks and
  // chunk uploads are left out, so an empty result means that no node was written, not that
  // nothing was sent.
  std::vector<ds::RecordedRequest> node_writes() {
    auto created = server_.requests("POST", "/nodes");
    auto committed = server_.requests("POST", "/nodes/*/commit");
    created.insert(created.end(), committed.begin(), committed.end());
    return created;
  }
  // A staged edit of `id` whose copy holds `content`.
  store::StagedRow stage(std::int64_t id, const std::string& file, const std::string& content,
                         std::optional<Uuid> base) {
    std::filesystem::create_directories(staged_dir(root_));
    // The stream is a temporary that closes at the end of this statement, so the copy is complete
    // on disk before the row that names it is stored.
    std::ofstream(staged_dir(root_) / file, std::ios::binary) << content;
    store::StagedRow row{.item_id = id,
                         .file = file,
                         .size = static_cast<std::int64_t>(content.size()),
                         .mtime = 1'690'000'000'000'000,
                         .base_version = base,
                         .shell_has = true};
    store::Tx tx = shared_->db->lock();
    EXPECT_TRUE(store::put_staged(tx.connection(), row));
    return row;
  }
  // A job run for its effects only, so that it can be started and dropped.
  static boost::asio::awaitable<Result<void>> outcome_dropped(
      boost::asio::awaitable<UploadOutcome> job) {
    (void)co_await std::move(job);
    // An upload that failed also ends as success here, so tests using this wrapper have to judge
    // the job by the state it leaves.
    co_return Result<void>{};
  }
  // What a dropped job leaves: its queue row as it was, the item Uploading, no transfer row and
  // nothing written at the server.
  void expect_untouched_after_drop(std::int64_t id, const store::QueueUploadRow& row) {
    // Counts finished transfers too, which is stricter than the checks that filter on
    // completed_at.
    EXPECT_EQ(rows("transfer_activity"), 0);
    EXPECT_EQ(item_int(id, "local_state"), 3);
    const auto kept = queued(id, store::UploadOp::Content);
    // A failed ASSERT leaves this helper but not the test that called it; it is here to guard the
    // dereference below.
    ASSERT_TRUE(kept);
    // The whole row is compared, idempotency key included, so a later run would repeat the upload
    // under the same key.
    EXPECT_EQ(*kept, row);
    EXPECT_TRUE(node_writes().empty());
  }
};

TEST_F(ContentUploadTest, ANewFileIsCreatedUnderTheRowKeyAndSettled) {
  const std::int64_t id = local_file("a.txt", "hello, server");
  // Read before the run, because a job that succeeds removes the row and the key is needed for the
  // comparison below.
  const auto row = queued(id, store::UploadOp::Content);
  ASSERT_TRUE(row);

  EXPECT_EQ(outcome_text(run_job(*row)), "done");

  const auto created = server_.requests("POST", "/nodes");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("idempotency-key"), row->idem_key.to_string());
  // A create leaves the member out altogether. A commit carries it even when there is no base, and
  // then as null.
  EXPECT_FALSE(nlohmann::json::parse(created[0].body).contains("base_version_id"));
  const auto node = server_.find(personal(), "a.txt");
  ASSERT_TRUE(node);
  EXPECT_EQ(server_.content(node->id), "hello, server");
  EXPECT_EQ(item_int(id, "local_state"), 1);
  // The item holds the id as a blob and the server gives it as text, so both go through SQLite's
  // hex() to be compared in one form.
  EXPECT_EQ(text_value(fmt::format("SELECT hex(node_id) FROM items WHERE id = {}", id)),
            text_value(fmt::format("SELECT hex({})", blob_of(node->id))));
  EXPECT_EQ(rows("queue_upload"), 0);
  EXPECT_EQ(rows("transfer_activity WHERE completed_at IS NULL"), 0);
  // The short file is a single chunk, and it is now recorded as local content of the item.
  EXPECT_EQ(rows(fmt::format("chunks_local WHERE item_id = {}", id)), 1);
}

TEST_F(ContentUploadTest, AnEditIsCommittedAgainstItsBaseVersion) {
  enum class Base { ItemVersion, NoVersion, StagedBase };
  const struct {
    const char* name;
    Base base;
  } cases[] = {{"the item's version", Base::ItemVersion},
               {"no version: null", Base::NoVersion},
               {"a staged edit's base over a newer item version", Base::StagedBase}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("e{}.txt", n++);
    const std::int64_t id = local_file(name, "edited locally");
    const ds::NodeInfo node = synced(id, name, "first version");
    // The version made by synced() is the expected base in two of the cases. In the staged case
    // the item moves on to a newer version while this value stays, so a job that took the item's
    // version would fail the comparison.
    std::optional<std::string> expected = node.current_version_id;
    exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
    if (c.base == Base::NoVersion) {
      exec(fmt::format("UPDATE items SET version_id = NULL WHERE id = {}", id));
      // An empty expectation stands for a JSON null in the request.
      expected.reset();
    } else if (c.base == Base::StagedBase) {
      const ds::NodeInfo newer = server_.update_file(node.id, "second version");
      exec(fmt::format("UPDATE items SET version_id = {} WHERE id = {}",
                       blob_of(*newer.current_version_id), id));
      // The staged edit was made on the first version, although the item already records the
      // second. Sending the second as the base would claim that the edit had seen it.
      stage(id, fmt::format("s{}", n), "staged content", uuid(*node.current_version_id));
    }
    // Queued again with the node's id, as the row left by local_file() was made before the node
    // existed.
    const auto row = queue(id, store::UploadOp::Content, node.id);
    server_.clear_requests();

    (void)run_job(row);

    const auto commits = server_.requests("POST", "/nodes/*/commit");
    // The outcome of the run is left unchecked on purpose: with an older or missing base the
    // server may refuse the commit, and this test is about the request alone.
    ASSERT_EQ(commits.size(), 1u);
    EXPECT_EQ(commits[0].path(), fmt::format("/api/v1/nodes/{}/commit", node.id));
    EXPECT_EQ(commits[0].header("idempotency-key"), row.idem_key.to_string());
    const auto body = nlohmann::json::parse(commits[0].body);
    // Has to come before the lookups below: body is const, and nlohmann's operator[] must not be
    // given a missing key on a const object. It also tells a null base from an absent one.
    ASSERT_TRUE(body.contains("base_version_id"));
    if (expected) {
      EXPECT_EQ(body["base_version_id"], *expected);
    } else {
      EXPECT_TRUE(body["base_version_id"].is_null());
    }
  }
}

// Nothing is written: the node is only looked up, for what the server did to it meanwhile.
TEST_F(ContentUploadTest, ContentTheServerHoldsIsSettledWithOneLookUp) {
  const std::int64_t id = local_file("same.txt", "unchanged bytes");
  const ds::NodeInfo node = synced(id, "same.txt", "unchanged bytes");
  // synced() marked the item Hydrated; Dirty with an unchanged hash is what a touch of the file
  // leaves.
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
  const auto row = queued(id, store::UploadOp::Content);
  server_.clear_requests();

  EXPECT_EQ(outcome_text(run_job(*row)), "done");

  const auto sent = server_.requests();
  // One request in all means that no chunk was checked or sent either, so the match was found from
  // the local hash alone.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path(), fmt::format("/api/v1/nodes/{}", node.id));
  // The node is still at the item's version, so there is nothing newer to fetch. The next test has
  // the opposite case.
  EXPECT_EQ(rows("queue_download"), 0);
  EXPECT_EQ(item_int(id, "local_state"), 1);
  EXPECT_EQ(rows("queue_upload"), 0);
}

// A touch (a new time, the same bytes) makes the item Dirty. What the server does to the node
// meanwhile is left by the pull to the upload (a newer version is not applied over a Dirty
// item, a delete keeps the file for its upload): bytes equal to the item's hash must not settle
// the item on a version or a node the server no longer has.
TEST_F(ContentUploadTest, UnchangedContentSettledWhileTheServerMovedOnFetchesTheNewer) {
  const std::int64_t id = local_file("same.txt", "unchanged bytes");
  const ds::NodeInfo node = synced(id, "same.txt", "unchanged bytes");
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
  // The item keeps the first version and its hash, so the file still equals what the item records
  // while the server is one version ahead.
  const ds::NodeInfo newer = server_.update_file(node.id, "another device's version");
  const auto row = queued(id, store::UploadOp::Content);
  server_.clear_requests();

  EXPECT_EQ(outcome_text(run_job(*row)), "done");

  EXPECT_TRUE(node_writes().empty());
  EXPECT_EQ(server_.content(node.id), "another device's version");
  // The item counts as settled on the old bytes, and the queued download is what brings it to the
  // server's version. Without that row the two would stay apart with nothing left to notice it.
  EXPECT_EQ(item_int(id, "local_state"), 1);
  EXPECT_EQ(rows(fmt::format("queue_download WHERE item_id = {}", id)), 1)
      << "the version the pull left to the upload is never fetched";
  EXPECT_FALSE(queued(id, store::UploadOp::Content));
}

TEST_F(ContentUploadTest, UnchangedContentKeptFromADeleteIsCreatedAgain) {
  const struct {
    const char* name;
    bool purged;  // gone from the server altogether, not only deleted
  } cases[] = {{"deleted", false}, {"purged", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("kept{}.txt", n++);
    const std::int64_t id = local_file(name, "unchanged bytes");
    const ds::NodeInfo node = synced(id, name, "unchanged bytes");
    // What the pull leaves when the node's delete meets the touched file: Dirty, its upload
    // queued.
    exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
    if (c.purged) {
      server_.purge_node(node.id);
    } else {
      server_.delete_node(node.id);
    }
    // Still the row that local_file() queued, as neither synced() nor the server's delete touches
    // the upload queue.
    const auto row = queued(id, store::UploadOp::Content);

    (void)run_job(*row);

    // The first run cuts the item loose from the dead node and leaves a row behind; the second
    // run, finding no node id, creates the file as new.
    EXPECT_EQ(item_int(id, "node_id IS NULL"), 1) << "the item stays on a node the server deleted";
    const auto again = queued(id, store::UploadOp::Content);
    ASSERT_TRUE(again) << "the kept file is never sent again";
    EXPECT_EQ(outcome_text(run_job(*again)), "done");
    const auto created = server_.find(personal(), name);
    ASSERT_TRUE(created);
    // A new id shows that the file was created again and the old node was not brought back.
    EXPECT_NE(created->id, node.id);
    EXPECT_EQ(server_.content(created->id), "unchanged bytes");
    EXPECT_EQ(item_int(id, "local_state"), 1);
  }
}

// Equal hashes settle an item only if the file is still the one that was hashed. The save inside
// the seam goes from 15 bytes to 23, so the change shows in the size even where the file's time is
// too coarse to tell the two apart.
TEST_F(ContentUploadTest, UnchangedContentSavedAgainWhileHashedIsNotCountedAsSynced) {
  const std::int64_t id = local_file("same.txt", "unchanged bytes");
  synced(id, "same.txt", "unchanged bytes");
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
  const auto row = queued(id, store::UploadOp::Content);

  // A save between the stat and the end of the hash: the stat the hash stood on no longer holds.
  const auto outcome =
      run_job(*row, {.after_chunking = [&] { write_file("same.txt", "saved again, longer now"); }});

  EXPECT_EQ(outcome_text(outcome), "done");
  // Done refers to this row alone: the item stays Dirty and a new row stands for the second save.
  // Its fresh key keeps the new content from being taken for a repeat of the old request.
  EXPECT_EQ(item_int(id, "local_state"), 2);
  const auto again = queued(id, store::UploadOp::Content);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row->idem_key);
}

// Each setup must be recognised from the database before the file is opened or the server is
// asked. Cases that may clear up by themselves defer and keep the row; cases that cannot are done
// and drop it.
TEST_F(ContentUploadTest, RowsThatCannotRunYetOrAtAll) {
  enum class Setup { Lease, ParentWithoutNode, Folder, ItemGone };
  const struct {
    const char* name;
    Setup setup;
    const char* outcome;
    bool row_kept;
  } cases[] = {
      {"an open eviction lease", Setup::Lease, "defer 500ms", true},
      {"a parent not yet on the server", Setup::ParentWithoutNode, "defer 500ms", true},
      {"the item became a folder", Setup::Folder, "done", false},
      {"the item is gone", Setup::ItemGone, "done", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t parent = kRoot;
    const std::string folder = fmt::format("f{}", n++);
    if (c.setup == Setup::ParentWithoutNode) parent = add_item(folder, kRoot, true);
    // Except in the parent case the item sits directly below the root while its file lies in a
    // subfolder. That does no harm, because none of these jobs may get as far as looking for the
    // file.
    const std::int64_t id = local_file(folder + "/x.txt", "bytes", parent);
    if (c.setup == Setup::Lease) {
      exec(
          fmt::format("INSERT INTO eviction_leases (item_id, operation, local_generation, "
                      "last_used, started_at, item_snapshot) VALUES ({0}, 'op{0}', 0, 0, 0, '')",
                      id));
    } else if (c.setup == Setup::Folder) {
      exec(fmt::format("UPDATE items SET kind = 0 WHERE id = {}", id));
    } else if (c.setup == Setup::ItemGone) {
      exec(fmt::format("DELETE FROM items WHERE id = {}", id));
    }
    // Queued after the setup, so that there is a row to run even when its item has been deleted.
    const auto row = queue(id, store::UploadOp::Content);
    server_.clear_requests();
    // Set by the seam that runs once the file is chunked, so it shows whether the job got to the
    // content at all.
    bool chunked = false;

    EXPECT_EQ(outcome_text(run_job(row, {.after_chunking = [&] { chunked = true; }})), c.outcome);

    EXPECT_FALSE(chunked);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(queued(id, store::UploadOp::Content).has_value(), c.row_kept);
    exec(fmt::format("DELETE FROM queue_upload WHERE item_id = {}", id));
  }
}

// A file that cannot be reached inside the sync root ends its row instead of failing again and
// again. In the link case a file does exist at the path, but its bytes belong to a folder outside
// the root and must not be sent.
TEST_F(ContentUploadTest, ASourceMissingOrBehindALinkIsDroppedAndTheItemLeavesUploading) {
  // Outside the sync root, where a folder of it now points.
  const std::filesystem::path outside = dir_ / "outside";
  std::filesystem::create_directories(outside);
  std::ofstream(outside / "b.txt") << "private bytes from elsewhere";

  const struct {
    const char* name;
    std::string rel;
  } cases[] = {{"the file is gone", "gone.txt"}, {"its folder is a link now", "linked/b.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t parent = kRoot;
    if (c.rel.starts_with("linked/")) {
      // The folder has a node and is Hydrated, so the job cannot stop early for a parent that is
      // not on the server yet.
      parent = add_item("linked", kRoot, true, server_.create_folder(root_node_, "linked").id, 1);
    }
    const std::int64_t id = local_file(c.rel, "content to lose", parent);
    if (c.rel.starts_with("linked/")) {
      std::filesystem::remove_all(root_ / "Personal" / "linked");
      std::filesystem::create_directory_symlink(outside, root_ / "Personal" / "linked");
    } else {
      std::filesystem::remove(root_ / "Personal" / c.rel);
    }
    // A run stopped mid-upload left the item Uploading, which the scan passes over.
    exec(fmt::format("UPDATE items SET local_state = 3 WHERE id = {}", id));
    const auto row = queue(id, store::UploadOp::Content);
    server_.clear_requests();

    EXPECT_EQ(outcome_text(run_job(row)), "done");

    // Not even a chunk check went out, which would already have told the server the hash of the
    // outside file.
    EXPECT_TRUE(server_.requests().empty());
    // Back from Uploading to Dirty. Left at 3, the item would be passed over by the scan and
    // nobody would look at the file again.
    EXPECT_EQ(item_int(id, "local_state"), 2);
    EXPECT_FALSE(queued(id, store::UploadOp::Content));
  }
}

// The watcher has seen the rename and the scan moves the item: the job waits for it instead
// of failing, and its row follows the item to the new name.
TEST_F(ContentUploadTest, AFileRenamedOrReplacedDuringItsUploadWaitsForTheScan) {
  enum class Step { BeforeChunking, WhileRead, BeforeChunksAreSent };
  const struct {
    const char* name;
    Step step;
    bool replaced;  // another file put at the old name
  } cases[] = {
      {"renamed before it is chunked", Step::BeforeChunking, false},
      {"renamed while it is read", Step::WhileRead, false},
      {"renamed before its chunks are sent", Step::BeforeChunksAreSent, false},
      {"replaced before its chunks are sent", Step::BeforeChunksAreSent, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter goes up in the next line, so both names of a case share a number: big0.bin
    // becomes renamed0.bin.
    const std::string name = fmt::format("big{}.bin", n);
    const std::string moved = fmt::format("renamed{}.bin", n++);
    // The name is part of the content, so no case finds its chunks on the server from an earlier
    // one.
    const std::string content = "content of " + name + std::string(5000, 'x');
    const std::int64_t id = local_file(name, content);
    const auto row = queued(id, store::UploadOp::Content);
    ASSERT_TRUE(row);
    // Runs inside the job through a seam. Capturing by reference is fine because run_job() returns
    // before these locals go out of scope.
    const auto rename = [&] {
      std::filesystem::rename(root_ / "Personal" / name, root_ / "Personal" / moved);
      // Now the old path opens without an error but leads to a different file, so a job that
      // trusted the path would send the wrong bytes.
      if (c.replaced) write_file(name, "a new file in its place");
    };
    ContentUploadSeams seams;
    if (c.step == Step::BeforeChunking) seams.before_chunking = rename;
    if (c.step == Step::WhileRead) seams.after_read = rename;
    if (c.step == Step::BeforeChunksAreSent) seams.after_chunking = rename;
    server_.clear_requests();

    const auto outcome = run_job(*row, seams);

    EXPECT_TRUE(std::holds_alternative<UploadDefer>(outcome)) << outcome_text(outcome);
    EXPECT_EQ(item_int(id, "local_state"), 2);
    // The row is unchanged as a whole, key included, which is why the same row value can be run
    // again below.
    EXPECT_EQ(queued(id, store::UploadOp::Content), row);
    // This covers node writes alone. It does not claim that no chunk was sent before the rename
    // was noticed.
    EXPECT_TRUE(node_writes().empty());

    // The scan records the move; the row then uploads the file under its new name.
    exec(fmt::format("UPDATE items SET name = '{}' WHERE id = {}", moved, id));
    EXPECT_EQ(outcome_text(run_job(*row)), "done");
    const auto node = server_.find(personal(), moved);
    ASSERT_TRUE(node);
    EXPECT_EQ(server_.content(node->id), content);
  }
}

// The server holds the first save under the row's key, the local bookkeeping never ran, and the
// user saved again. The device's own version is no one else's edit: the new save goes up as the
// next version, with no conflict copy and no parked row.
TEST_F(ContentUploadTest, ANewSaveAfterALostBookkeepingBecomesTheNextVersion) {
  const struct {
    const char* name;
    bool created;       // the lost commit created the node
    bool queued_again;  // a scan after a restart queued the row again (a fresh key)
  } cases[] = {
      {"an edit, retried under its key", false, false},
      {"an edit, queued again", false, true},
      {"a new file, retried under its key", true, false},
      {"a new file, queued again", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("own{}.bin", n++);
    const std::int64_t id = local_file(name, "the first save");
    std::optional<std::string> node_id;
    if (!c.created) {
      // Left empty for a new file: the server has the node after the lost commit, but the client
      // never learnt its id.
      node_id = synced(id, name, "as the server had it").id;
      exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
      queue(id, store::UploadOp::Content, node_id);
    }
    const auto first = queued(id, store::UploadOp::Content);
    ASSERT_TRUE(first);
    // The seam makes the job fail after the server has accepted the commit and before the result
    // is recorded locally. The lookups below confirm that the first save really arrived.
    const auto lost = run_job(*first, {.lose_bookkeeping = [] { return true; }});
    ASSERT_TRUE(std::holds_alternative<CoreError>(lost)) << outcome_text(lost);
    const auto node = server_.find(personal(), name);
    ASSERT_TRUE(node);
    ASSERT_EQ(server_.content(node->id), "the first save");

    write_file(name, "the second save, longer");
    // Queuing again gives the row a fresh key, so the job can no longer recognise its own commit
    // by the key of the current row.
    if (c.queued_again) queue(id, store::UploadOp::Content, node_id);
    std::string outcome;
    // The first run may find out about the earlier commit and leave the new save to a following
    // one, so up to three runs are allowed. The row is read anew for each, as a run may have
    // changed it.
    for (int attempt = 0; attempt < 3 && outcome != "done"; ++attempt) {
      const auto row = queued(id, store::UploadOp::Content);
      ASSERT_TRUE(row);
      outcome = outcome_text(run_job(*row));
    }

    EXPECT_EQ(outcome, "done");
    EXPECT_EQ(server_.content(node->id), "the second save, longer");
    // A new file has the first and the second save, which makes 2 versions. An edited one also has
    // the version it started from, which makes 3. A higher number would mean that a save was
    // committed twice.
    EXPECT_EQ(server_.versions(node->id).size(), c.created ? 2u : 3u);
    for (const auto& child : server_.children(root_node_)) {
      EXPECT_EQ(child.name.find("conflict"), std::string::npos) << child.name;
    }
    EXPECT_EQ(rows("conflicts"), 0);
    EXPECT_EQ(item_int(id, "local_state"), 1);
    // The item has to end on the server's current version, or its next edit would go up against an
    // outdated base.
    EXPECT_EQ(text_value(fmt::format("SELECT hex(version_id) FROM items WHERE id = {}", id)),
              text_value(fmt::format("SELECT hex({})",
                                     blob_of(*server_.node(node->id)->current_version_id))));
    EXPECT_FALSE(queued(id, store::UploadOp::Content));
  }
}

// What a row sent is noted before the request leaves, once per request: failed retries of one
// request must not push an earlier content out of what the row remembers.
TEST_F(ContentUploadTest, ARequestIsNotedOnItsRowOnceHoweverOftenItIsRetried) {
  const std::int64_t id = local_file("noted.txt", "bytes that keep failing");
  const auto row = queued(id, store::UploadOp::Content);
  ASSERT_TRUE(row);
  // The fault answers in place of the server for as long as it is set, so each of the ten runs
  // sends the same request and fails.
  server_.add_fault({.method = "POST",
                     .path = "/nodes",
                     .times = ds::kAlways,
                     .fault = ds::Fault::error(403, "FORBIDDEN", "not now")});
  for (int attempt = 0; attempt < 10; ++attempt) {
    EXPECT_TRUE(std::holds_alternative<CoreError>(run_job(*row)));
  }
  server_.clear_faults();
  // Matching on the id and the key together also shows that the failures neither replaced the row
  // nor gave it a new key.
  const std::string sent =
      fmt::format("SELECT hex(sent_commits) FROM queue_upload WHERE id = {} AND idem_key = {}",
                  row->id, blob_of(row->idem_key.to_string()));
  // One entry: the row's key, the content's hash, the file's time.
  const std::string noted = text_value(sent);
  // An entry is 16 bytes of key, 32 of hash and 8 of time, 56 in all, and hex doubles that to 112
  // characters. Ten runs that each added an entry would give 1120.
  EXPECT_EQ(noted.size(), 2u * 56u);
  // The first 16 bytes are characters 0 to 31 and the hash is the 64 after them. The time in the
  // last 16 characters is not compared.
  EXPECT_EQ(noted.substr(0, 32),
            text_value(fmt::format("SELECT hex({})", blob_of(row->idem_key.to_string()))));
  EXPECT_EQ(noted.substr(32, 64),
            text_value(fmt::format("SELECT upper('{}')", hex_of("bytes that keep failing"))));
}

// The last guard: whatever queued it, a file that still carries the placeholder mark is never
// read as content, and never a dead end either: the item goes back to the scan's judgement at
// once. An untouched placeholder is the item's placeholder again with nothing queued; bytes
// written among the placeholder's are kept as a conflict copy of their own with the server's
// version back; a file written over whole is the user's edit, unmarked, and goes up next.
TEST_F(ContentUploadTest, AFileMarkedAsAPlaceholderGoesBackToTheScansJudgement) {
  enum class Written { Nothing, Appended, Whole };
  const struct {
    const char* name;
    Written written;
  } cases[] = {{"untouched", Written::Nothing},
               {"appended to", Written::Appended},
               {"written over whole", Written::Whole}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("freed{}.txt", n++);
    const std::filesystem::path path = root_ / "Personal" / name;
    const std::int64_t id = local_file(name, "hello original content");
    const ds::NodeInfo node = synced(id, name, "hello original content");
    // 22 is the length of "hello original content", so the placeholder has the size of the version
    // on the server.
    const store::Item placeholder{
        .kind = store::ItemKind::File, .size = 22, .modified_at = 1'700'000'000'000'000};
    ASSERT_TRUE(local::create_placeholder_file(root_, path, placeholder, 022));
    if (c.written == Written::Appended) {
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
      std::ofstream(path, std::ios::binary | std::ios::app) << " appended";
    } else if (c.written == Written::Whole) {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << "all new text";
    }
    exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
    // Puts the item in the state the guard is for: Dirty with an upload queued although the file
    // on disk is marked as a placeholder.
    const auto row = queue(id, store::UploadOp::Content, node.id);
    server_.clear_requests();

    // All three cases end alike, because the job hands the item back without uploading. The
    // difference lies in what happens to the item, checked below.
    EXPECT_EQ(outcome_text(run_job(row)), "defer 0ms");
    EXPECT_TRUE(node_writes().empty());
    EXPECT_EQ(server_.content(node.id), "hello original content");
    // n has already moved on, so n - 1 is the number of this case: the second case looks for names
    // starting with "freed1 (conflict from ". State 2 means that the copy is itself waiting to be
    // uploaded.
    const std::string copies =
        fmt::format("items WHERE name LIKE 'freed{} (conflict from %' AND local_state = 2", n - 1);
    switch (c.written) {
      case Written::Nothing:
        EXPECT_EQ(item_int(id, "local_state"), 0);
        EXPECT_FALSE(queued(id, store::UploadOp::Content));
        EXPECT_EQ(rows(copies), 0);
        break;
      case Written::Appended:
        EXPECT_EQ(item_int(id, "local_state"), 0);
        EXPECT_FALSE(queued(id, store::UploadOp::Content));
        EXPECT_EQ(rows(copies), 1);
        // The appended text is gone from the original path, which is back at the placeholder's
        // size; the bytes live on in the conflict copy.
        EXPECT_EQ(std::filesystem::file_size(path), 22u);
        break;
      case Written::Whole: {
        EXPECT_EQ(rows(copies), 0);
        EXPECT_EQ(item_int(id, "local_state"), 2);
        // Read again instead of reusing the earlier row, since handing the item back may have
        // queued it afresh.
        const auto again = queued(id, store::UploadOp::Content);
        ASSERT_TRUE(again);
        EXPECT_EQ(outcome_text(run_job(*again)), "done");
        EXPECT_EQ(server_.content(node.id), "all new text");
        EXPECT_EQ(item_int(id, "local_state"), 1);
        break;
      }
    }
  }
}

// When the server names chunks it lacks, the job may send those and commit once more. That takes a
// list with at least one well-formed hash, and it happens once per attempt, so a server that keeps
// refusing cannot hold the job in a loop.
TEST_F(ContentUploadTest, AFirstValidationErrorNamingMissingChunksGetsOneMorePass) {
  const std::string content = "content whose chunk the server lost";
  const std::string hash = hex_of(content);
  std::string upper = hash;
  // The cast to unsigned char is needed because toupper() is undefined for negative char values.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // One good hash between two bad entries, one too short and one in upper case: the bad ones are
  // passed over and do not spoil the list.
  const std::string usable = fmt::format(R"({{"missing":["{}","abc","{}"]}})", hash, upper);
  const struct {
    const char* name;
    std::string details;
    int answers;  // VALIDATION_ERROR answers before the server's own
    // Writes the server should see. With one prepared answer the first is refused and the second
    // reaches the server, so 2 and done; with two answers both are refused, so 2 and failed. A
    // list without a usable hash gives no second write.
    std::size_t commits;
    bool done;
  } cases[] = {
      {"one usable hash", usable, 1, 2, true},
      {"a second answer ends the attempt", usable, 2, 2, false},
      {"no missing member", "{}", 1, 1, false},
      {"an empty list", R"({"missing":[]})", 1, 1, false},
      {"not an array", fmt::format(R"({{"missing":"{}"}})", hash), 1, 1, false},
      {"no valid hash", fmt::format(R"({{"missing":["{}",7]}})", upper), 1, 1, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("v{}.txt", n++);
    const std::int64_t id = local_file(name, content);
    const auto row = queued(id, store::UploadOp::Content);
    // Requests add up across the cases, and the counts below are for this one.
    server_.clear_requests();
    server_.add_fault(
        {.method = "POST",
         .path = "/nodes",
         .times = c.answers,
         .fault = ds::Fault::error(400, "VALIDATION_ERROR", "missing chunks", c.details)});

    const auto outcome = run_job(*row);

    server_.clear_faults();
    EXPECT_EQ(node_writes().size(), c.commits);
    for (const auto& write : node_writes()) {
      // The second pass is the same request as the first, so it keeps the key and the server can
      // still recognise a repeat.
      EXPECT_EQ(write.header("idempotency-key"), row->idem_key.to_string());
    }
    if (c.done) {
      EXPECT_EQ(outcome_text(outcome), "done");
      // The second chunk step asked about the named hash again.
      const auto checks = server_.requests("POST", "/chunks/check");
      ASSERT_EQ(checks.size(), 2u);
      EXPECT_NE(checks[1].body.find(hash), std::string::npos);
    } else {
      EXPECT_EQ(code_of(outcome), ErrorCode::ValidationError) << outcome_text(outcome);
      // The item is Dirty again and not stuck in Uploading, so the content remains due.
      EXPECT_EQ(item_int(id, "local_state"), 2);
      exec(fmt::format("DELETE FROM queue_upload WHERE item_id = {}", id));
    }
  }
}

// The local records say that the server has chunks it does not have, and its answer names too many
// to fit an error body. As the job cannot read which ones are missing, it has to drop what it
// believed about the file and send everything on the next run.
TEST_F(ContentUploadTest, ChunkRecordsTheServerDisprovesAreForgotten) {
  // Small chunks, so that the file has thousands: the server's list of them overflows what an
  // error body may hold.
  shared_->chunk_min = 64;
  // Must be the same bounds as in the chunk_file() call below, or the recorded hashes would not be
  // those the job computes.
  shared_->chunk_avg = 256;
  shared_->chunk_max = 1024;
  std::string content;
  // A xorshift generator with a fixed start value: the bytes are the same in every run, yet varied
  // enough for the chunker to find cut points and for the chunks to differ.
  std::uint64_t x = 88172645463325252ull;
  // 800,000 bytes at an average of 256 come to about 3,100 chunks. At the maximum of 1,024 there
  // would be just 782, so the count is asserted below and not assumed.
  while (content.size() < 2000 * 400) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    content.push_back(static_cast<char>(x));
  }
  const std::int64_t id = local_file("many.bin", content);
  auto chunked = common::chunk_file(
      root_ / "Personal" / "many.bin",
      {.max_file_size = shared_->max_file_size, .chunk = {64, 256, 1024}}, std::nullopt);
  ASSERT_TRUE(chunked);
  const auto& file = std::get<common::ChunkedFile>(*chunked);
  ASSERT_GE(file.chunks.size(), 2000u);
  // chunks_local claims every chunk is on the server already.
  {
    // The block ends the transaction object before the job starts, as the job needs the database
    // itself.
    store::Tx tx = shared_->db->lock();
    for (const auto& chunk : file.chunks) {
      ASSERT_TRUE(
          store::record_local_chunk(tx.connection(), chunk.hash, id, chunk.offset, chunk.len, 0));
    }
  }
  const auto row = queued(id, store::UploadOp::Content);

  // Trusting the records, this run does not upload the chunks, and the commit fails for want of
  // them.
  const auto first = run_job(*row);

  EXPECT_TRUE(std::holds_alternative<CoreError>(first)) << outcome_text(first);
  // All records are gone, not a part of them. If some stayed, the next run would skip those chunks
  // and fail again.
  EXPECT_EQ(rows("chunks_local"), 0);
  EXPECT_EQ(item_int(id, "local_state"), 2);
  EXPECT_EQ(outcome_text(run_job(*row)), "done");
  const auto node = server_.find(personal(), "many.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(server_.content(node->id), content);
}

TEST_F(ContentUploadTest, ChunksAreCutAtWhatOneChunkRequestCarries) {
  // A server announcing longer chunks than a chunk request may carry.
  constexpr std::uint32_t kAnnounced = 12u << 20;
  // Both sides get the larger limit, so the job has no hint from either that 12 MiB is more than a
  // chunk request takes.
  server_.set_limits({.chunk_max = kAnnounced});
  shared_->chunk_max = kAnnounced;
  // With 8 MiB as the longest cut, 20 MiB splits into 8, 8 and 4. Cut at the announced limit, the
  // first chunk would be 12 MiB.
  const std::string content(20u << 20, 'z');  // no cut point: every chunk is as long as allowed
  const std::int64_t id = local_file("long.bin", content);
  const auto row = queued(id, store::UploadOp::Content);

  EXPECT_EQ(outcome_text(run_job(*row)), "done");

  for (const auto& put : server_.requests("PUT", "/chunks/*")) {
    // This loop would also pass with no requests at all; the content check at the end is what
    // shows that the bytes arrived.
    EXPECT_LE(put.body.size(), 8u << 20);
  }
  const auto node = server_.find(personal(), "long.bin");
  ASSERT_TRUE(node);
  EXPECT_EQ(server_.content(node->id), content);
}

// A full space is a matter of the space, not of the single row. Any kind of operation that meets
// the answer sets the block and tells the user once, while the outcome depends on the operation.
TEST_F(ContentUploadTest, QuotaExceededBlocksTheSpaceAndTellsOncePerAnswer) {
  const struct {
    const char* name;
    store::UploadOp op;
    const char* method;
    const char* path;
    const char* outcome;  // content and folders wait for the block; moves and deletes retry later
  } cases[] = {
      {"content", store::UploadOp::Content, "POST", "/nodes", "defer 0ms"},
      {"folder", store::UploadOp::Mkdir, "POST", "/nodes", "defer 0ms"},
      {"move", store::UploadOp::Move, "PATCH", "/nodes/*", "error"},
      {"delete", store::UploadOp::Delete, "DELETE", "/nodes/*", "error"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before has left the block set, and it would hide whether this one sets it.
    exec("UPDATE spaces SET upload_block = 0");
    const std::string name = fmt::format("q{}.txt", n++);
    std::int64_t id = 0;
    store::QueueUploadRow row;
    if (c.op == store::UploadOp::Content) {
      id = local_file(name, "bytes over quota");
      row = *queued(id, c.op);
    } else if (c.op == store::UploadOp::Mkdir) {
      id = add_item(name, kRoot, true);
      row = queue(id, c.op);
    } else {
      const ds::NodeInfo node = server_.create_file(root_node_, name, "on the server");
      // The item's name differs from the node's, which gives the move something to send. For the
      // delete the name makes no difference.
      id = add_item(name + ".moved", kRoot, false, node.id, 1);
      row = queue(id, c.op, node.id);
    }
    // Notices pile up over the cases, so the check below is for exactly one more than before.
    const std::size_t notices = sink_->problem_lines().size();
    server_.add_fault({.method = c.method,
                       .path = c.path,
                       .fault = ds::Fault::error(413, "QUOTA_EXCEEDED", "quota")});

    const std::string outcome = outcome_text(run_job(row));

    server_.clear_faults();
    // A deferral is matched in full, while for an error the expected text is just its beginning,
    // because the message follows it.
    EXPECT_TRUE(outcome.starts_with(c.outcome)) << outcome;
    EXPECT_EQ(int_value("SELECT upload_block FROM spaces"), 1);
    const auto problems = sink_->problem_lines();
    ASSERT_EQ(problems.size(), notices + 1);
    EXPECT_EQ(problems.back(), "2: storage is full; uploads for this folder are paused");
    if (c.op == store::UploadOp::Content) {
      EXPECT_EQ(item_int(id, "local_state"), 2);
      // Kept, attempts untouched (the worker's view skips it while the block lasts).
      EXPECT_EQ(rows(fmt::format("queue_upload WHERE id = {} AND attempts = 0", row.id)), 1);
    }
    exec(fmt::format("DELETE FROM queue_upload WHERE item_id = {}", id));
  }
}

TEST_F(ContentUploadTest, AReadOnlySpaceHandsTheSpaceOver) {
  shared_->saved_changes_dir = dir_ / "saved changes";
  const std::int64_t id = local_file("ro.txt", "refused bytes");
  // A second file that never talks to the server. Its row disappearing shows that the refusal was
  // applied to the whole space and not to the refused file alone.
  const std::int64_t other = local_file("other.txt", "queued too");
  const auto row = queued(id, store::UploadOp::Content);
  server_.add_fault(
      {.method = "POST", .path = "/nodes", .fault = ds::Fault::error(403, "READ_ONLY_SPACE")});

  // Done although the server refused: the row has been dealt with, and a retry in a space without
  // write permission would be refused again.
  EXPECT_EQ(outcome_text(run_job(*row)), "done");

  EXPECT_EQ(int_value("SELECT permission FROM spaces"), 0);
  EXPECT_FALSE(queued(other, store::UploadOp::Content));
}

TEST_F(ContentUploadTest, ANewerStagedEditEndsTheUploadAsChanged) {
  const std::int64_t id = local_file("st.txt", "in the shell");
  const ds::NodeInfo node = synced(id, "st.txt", "on the server");
  exec(fmt::format("UPDATE items SET local_state = 2 WHERE id = {}", id));
  // The job takes this staged copy as its source. The seam below puts a newer one in its place
  // after the chunks are cut, so what was read is no longer the latest edit.
  stage(id, "first", "the staged edit", uuid(*node.current_version_id));
  const auto row = queue(id, store::UploadOp::Content, node.id);

  const auto outcome =
      run_job(row, {.after_chunking = [&] { stage(id, "second", "a newer edit", std::nullopt); }});

  // Any outcome that is not an error is mapped to Cancelled, a kind this test does not expect, so
  // a wrong outcome fails the comparison instead of throwing from std::get.
  EXPECT_EQ(std::get_if<CoreError>(&outcome) ? std::get<CoreError>(outcome).kind()
                                             : CoreError::Kind::Cancelled,
            CoreError::Kind::FileChanged)
      << outcome_text(outcome);
  EXPECT_EQ(item_int(id, "local_state"), 2);
  // The outdated edit did not reach the server, and the item stays Dirty for the newer one.
  EXPECT_EQ(server_.content(node.id), "on the server");
}

TEST_F(ContentUploadTest, AJobDroppedDuringTheChunkStepLeavesItsRowAndNoTransfer) {
  const std::int64_t id = local_file("drop.txt", "sent when the engine stops");
  const auto row = queued(id, store::UploadOp::Content);
  // The server takes the chunk request and does not answer it, which keeps the job inside the
  // chunk step for as long as the test needs.
  const int hold = server_.add_fault(
      {.method = "PUT", .path = "/chunks/*", .times = ds::kAlways, .fault = ds::Fault::held()});
  auto started = start(outcome_dropped(run_upload_job(context(), *row)));
  ASSERT_TRUE(eventually([&] { return server_.fault_hits(hold) >= 1; }));
  // Proves that the transfer row existed before the drop; without this, finding none afterwards
  // would say nothing.
  EXPECT_EQ(rows("transfer_activity WHERE completed_at IS NULL"), 1);

  cancel(*started);
  // The state may be read only when the coroutine has ended, as its cleanup runs while it is being
  // taken down.
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));
  server_.clear_faults();

  expect_untouched_after_drop(id, *row);
}

// The transfer is registered in the blocking job that chunks the file; a job dropped before
// that job's result is taken still removes the transfer's row.
TEST_F(ContentUploadTest, AJobDroppedWhileItsFileIsChunkedLeavesItsRowAndNoTransfer) {
  const std::int64_t id = local_file("chunked.txt", "chunked when the engine stops");
  const auto row = queued(id, store::UploadOp::Content);
  std::promise<void> reached;
  std::promise<void> go_on;
  // Shared because the seams are copied into the job: a lambda holding a plain std::future could
  // not be copied.
  auto resume = go_on.get_future().share();
  const ContentUploadSeams seams{.after_chunking = [&reached, resume] {
    // Tells the test that the file is chunked, and then holds the blocking job there until the
    // test lets go.
    reached.set_value();
    resume.wait();
  }};
  auto started = start(outcome_dropped(run_upload_job(context(), *row, seams)));
  reached.get_future().wait();
  // Cancelled while the seam still blocks, and released after that. The other way round the job
  // could take the result and go on before the cancel reached it.
  cancel(*started);
  go_on.set_value();
  // The wait also keeps the promises alive until the job is done with them, since the seam refers
  // to one of them by reference.
  ASSERT_TRUE(eventually([&] { return started->done.load(); }));

  expect_untouched_after_drop(id, *row);
}

}  // namespace
}  // namespace zimbrel::core::engine
