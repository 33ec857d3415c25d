/*
 * Drives the local bookkeeping that follows an upload, once for a content commit the server has
 * answered and once for a run that needed no commit. The fixture puts an Uploading item, its file
 * on disk, a queue row and a node on the fake server in place, and the helpers then read the
 * tables back with plain SQL. A test builds its commit first, then changes the world as a second
 * actor would, and only then runs the step, since the stat and queue key held in the commit stand
 * for what the job saw earlier. Rounds of a loop share one database, sync root and server, so each
 * round clears up what the next would trip over.
 */
#include "engine/uploads/commit_bookkeeping.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <fstream>

#include "chunking/content_hash.hpp"
#include "engine/base/item_record.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"
#include "upload_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace ds = zimbrel::testing::drive_server;
using store::LocalState;
using store::UploadOp;

// Hashes the bytes of the string in place, without its terminator, so the result can be compared
// with a hash taken over file content.
wire::ContentHash hash_of(const std::string& bytes) {
  return common::blake3_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Holds one item, "a.txt", and builds the commits for it. The helpers look the item up by item_,
// so a test that deletes the row must store the id of its replacement there before it uses them
// again.
class CommitBookkeepingTest : public testing::UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // The item starts without a node id, as a file that was never on the server. This is why a
    // rolled-back commit can be recognised later by an empty node_id.
    item_ = add_item("a.txt", kRoot, false, std::nullopt, static_cast<int>(LocalState::Uploading));
    path_ = write_file("a.txt", kContent);
  }

  // What the job saw: the file's stat and chunks, the queue row, and the server's node for it
  // (created by the test as the answer's node).
  UploadCommit commit_of(const std::string& content, bool created = true) {
    // Creates a new node under the same name at each call and overwrites node_, so a loop has to
    // delete the node on the server before it calls this again.
    node_ = server_.create_file(root_node_, "a.txt", content);
    UploadCommit commit;
    commit.node = node_of(node_.id);
    // The stat is taken now. Anything a test does to the file after commit_of returns therefore
    // counts as a change made after chunking.
    commit.file_meta = chunked({content}, path_).meta;
    commit.content_hash = hash_of(content);
    commit.chunks = chunked({content}, path_).chunks;
    // Queues the content row and keeps a copy of it. The key in this copy is what tells the job's
    // own row from one queued later for the same item.
    commit.row = queue(item_, UploadOp::Content);
    commit.created = created;
    return commit;
  }
  // Takes the commit by value, so the caller's copy stays intact for comparing keys and stats
  // afterwards. The transfer is held through a pointer that both copies share, which lets a test
  // read its flags after the call.
  Result<void> finish(UploadCommit commit) {
    return run(finish_upload_commit(shared_, std::move(commit)));
  }
  std::int64_t state() {
    return int_value(fmt::format("SELECT local_state FROM items WHERE id = {}", item_));
  }
  // The expression goes into the SQL as it stands, so callers can wrap a blob column in
  // lower(hex(...)) to get comparable text.
  std::string item_text(const std::string& expr) {
    return text_value(fmt::format("SELECT {} FROM items WHERE id = {}", expr, item_));
  }
  std::int64_t item_int(const std::string& expr) {
    return int_value(fmt::format("SELECT {} FROM items WHERE id = {}", expr, item_));
  }
  // Counts the chunks recorded for the local file. They describe bytes on disk, so the count has
  // to be 0 whenever the item does not end up hydrated.
  std::int64_t chunk_rows() {
    return int_value(fmt::format("SELECT count(*) FROM chunks_local WHERE item_id = {}", item_));
  }
  // A staged edit of the item whose copy lies in .zimbrel/staged.
  store::StagedRow stage(const std::string& file, bool shell_has) {
    // The directory must exist before the stream opens the file; an ofstream does not create
    // parents and would fail without a word.
    std::filesystem::create_directories(root_ / ".zimbrel" / "staged");
    std::ofstream(root_ / ".zimbrel" / "staged" / file) << "staged bytes";
    // The size of 12 is the length of "staged bytes". The row thus differs from the 21 bytes of
    // kContent, and a test can tell which of the two a stored size came from.
    store::StagedRow row{.item_id = item_,
                         .file = file,
                         .size = 12,
                         .mtime = 1'690'000'000'000'000,
                         .shell_has = shell_has};
    store::Tx tx = shared_->db->lock();
    EXPECT_TRUE(store::put_staged(tx.connection(), row));
    return row;
  }
  bool staged_file(const std::string& file) {
    return std::filesystem::exists(root_ / ".zimbrel" / "staged" / file);
  }

  // 21 bytes, handed to chunked() as a single piece, hence the one chunk row expected after a
  // successful commit.
  static constexpr const char* kContent = "the committed content";
  std::int64_t item_ = 0;
  std::filesystem::path path_;
  ds::NodeInfo node_;
};

// The plain case: file, hash and queue row are still what the job saw, so the item takes the
// server's ids and hash along with the local stat, and nothing is left to upload.
TEST_F(CommitBookkeepingTest, AnUnchangedFileIsHydratedWithItsChunksAndLosesItsRow) {
  auto commit = commit_of(kContent);
  // The transfer is deliberately not put into the commit. Its row must still be completed, so the
  // bookkeeping cannot depend on being handed the transfer object.
  auto transfer = start_transfer(item_, commit.file_meta.size);

  ASSERT_TRUE(finish(commit));

  EXPECT_EQ(state(), static_cast<int>(LocalState::Hydrated));
  // The substr drops the two leading characters of the blob text and keeps 32 hex digits, the 16
  // bytes of the id, to match what lower(hex()) yields.
  EXPECT_EQ(item_text("lower(hex(node_id))"), blob_of(node_.id).substr(2, 32));
  EXPECT_EQ(item_text("lower(hex(content_hash))"), *node_.content_hash);
  EXPECT_EQ(item_text("lower(hex(version_id))"), blob_of(*node_.current_version_id).substr(2, 32));
  EXPECT_EQ(item_int("size"), static_cast<std::int64_t>(std::string(kContent).size()));
  // File id and mtime come from the stat taken at chunking. Storing them lets a later comparison
  // with the file on disk find it unchanged.
  EXPECT_EQ(item_int("file_id"), static_cast<std::int64_t>(commit.file_meta.file_id));
  EXPECT_EQ(item_int("local_mtime"), commit.file_meta.mtime);
  EXPECT_EQ(chunk_rows(), 1);
  EXPECT_FALSE(queued(item_, UploadOp::Content));
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 0);
  ASSERT_EQ(sink_->changed().size(), 2u) << "the node applied, then the item settled";
  EXPECT_EQ(sink_->changed().back().local_state, LocalState::Hydrated);
  // The settled record is the stored row's, though the row is not read back for it.
  store::Tx tx = shared_->db->lock();
  auto row = store::require_item(tx.connection(), item_);
  ASSERT_TRUE(row);
  auto space = store::load_space(tx.connection(), row->space_id);
  ASSERT_TRUE(space && *space);
  auto stored = item_record(*shared_, tx.connection(), *row, **space);
  ASSERT_TRUE(stored);
  // Comparing the whole record catches a column that was written to the row but missed in the
  // record built in memory.
  EXPECT_EQ(sink_->changed().back(), *stored);
}

// The job's discard of its transfer has nothing to delete once the commit completed the row, and
// is left the row when the commit did not.
TEST_F(CommitBookkeepingTest, TheTransferIsMarkedCompletedOnlyWhenTheCommitCompletedItsRow) {
  // The committed round runs first and leaves the item tied to a node that is then deleted. That
  // does no harm, because the second round removes the item before it finishes the commit.
  for (bool item_gone : {false, true}) {
    SCOPED_TRACE(item_gone ? "item deleted meanwhile" : "committed");
    auto commit = commit_of(kContent);
    commit.transfer = start_transfer(item_, commit.file_meta.size);
    if (item_gone) exec(fmt::format("DELETE FROM items WHERE id = {}", item_));

    ASSERT_TRUE(finish(commit));

    // The flag follows the row: with the item gone the commit completes nothing, so the flag stays
    // false and one unfinished row remains.
    EXPECT_EQ(commit.transfer->completed.load(), !item_gone);
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"),
              item_gone ? 1 : 0);
    // After the discard the counts differ by round. The completed row survives it, giving 1 in
    // total, while the unfinished one is deleted, giving 0.
    store::discard_unfinished_transfer(*commit.transfer);
    EXPECT_FALSE(commit.transfer->live.load());
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 0);
    EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity"), item_gone ? 0 : 1);
    exec("DELETE FROM queue_upload; DELETE FROM transfer_activity");
    server_.delete_node(node_.id);
    if (item_gone) item_ = add_item("a.txt", kRoot, false, std::nullopt, 3);
  }
}

// The stat guard: only the file that was chunked counts as synced.
TEST_F(CommitBookkeepingTest, AFileChangedAfterChunkingStaysDirtyAndIsQueuedAgain) {
  // The link target holds the same bytes as the chunked file, so a check that followed the link
  // and compared content or size would notice nothing.
  const std::filesystem::path outside = dir_ / "outside.txt";
  std::ofstream(outside) << kContent;
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
  } cases[] = {
      {"appended", [](const auto& p) { std::ofstream(p, std::ios::app) << "more"; }},
      {"truncated", [](const auto& p) { std::filesystem::resize_file(p, 3); }},
      {"rewritten at its size, later",
       [](const auto& p) {
         // Writes 21 bytes again into the same file, so neither its size nor its identity gives
         // the change away and the modification time has to.
         std::ofstream(p, std::ios::trunc) << std::string(std::string(kContent).size(), 'x');
         // Moves the time on by five seconds, so the case does not hang on the clock: a rewrite
         // within one timestamp tick could otherwise keep the old mtime.
         std::filesystem::last_write_time(
             p, std::filesystem::last_write_time(p) + std::chrono::seconds(5));
       }},
      {"made a link",
       [&](const auto& p) {
         std::filesystem::remove(p);
         std::filesystem::create_symlink(outside, p);
       }},
      {"removed", [](const auto& p) { std::filesystem::remove(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    // Puts the item back to having no node, since the previous round tied it to one that has since
    // been deleted on the server.
    exec(fmt::format("UPDATE items SET local_state = 3, node_id = NULL WHERE id = {}", item_));
    // After the link round the path is still a symlink, and writing through it would change the
    // outside file instead of making a regular one. Removing a path that is already missing is no
    // error.
    std::filesystem::remove(root_ / path_);
    write_file("a.txt", kContent);
    auto commit = commit_of(kContent);
    // Must come after commit_of, which has taken the stat by now; a change made earlier would
    // simply be the state that was chunked.
    c.change(root_ / path_);

    ASSERT_TRUE(finish(commit));

    EXPECT_EQ(state(), static_cast<int>(LocalState::Dirty));
    // The server did accept the content, so its version is recorded even though the local file has
    // moved on.
    EXPECT_EQ(item_text("lower(hex(version_id))"),
              blob_of(*node_.current_version_id).substr(2, 32));
    auto again = queued(item_, UploadOp::Content);
    ASSERT_TRUE(again);
    // The next upload sends other bytes and so needs another key. Under the old one the server
    // would answer with the node of the body it has already seen.
    EXPECT_NE(again->idem_key, commit.row.idem_key);
    EXPECT_EQ(again->node_id, uuid(node_.id));
    EXPECT_EQ(again->attempts, 0u);
    // The chunks of the commit describe bytes the file no longer holds, so none are stored.
    EXPECT_EQ(chunk_rows(), 0);
    server_.delete_node(node_.id);
  }
}

// The commit may remove its queue row only while that row still carries the key the job ran under.
TEST_F(CommitBookkeepingTest, ARowQueuedAgainDuringTheUploadStays) {
  auto commit = commit_of(kContent);
  // A scan saw a later save and queued the content again: a new key.
  const auto requeued = queue(item_, UploadOp::Content);
  ASSERT_NE(requeued.idem_key, commit.row.idem_key);

  ASSERT_TRUE(finish(commit));

  // Compares the whole row, so even an update in place of the newer row would fail here.
  EXPECT_EQ(queued(item_, UploadOp::Content), requeued);
  EXPECT_EQ(item_text("lower(hex(version_id))"), blob_of(*node_.current_version_id).substr(2, 32));
}

// A replayed answer: after a crash mid-commit the key stays, an edit goes up under it and the
// server answers by the key alone with the node of the first body.
TEST_F(CommitBookkeepingTest, AnAnswerForOtherContentLeavesTheItemDirtyAndQueuedAgain) {
  // The server's node gets the first body, while the lines below replace the local half of the
  // commit with what is on disk now.
  auto commit = commit_of("what the first body held");
  write_file("a.txt", kContent);
  // Stat and chunks are taken after the write, so the stat guard finds nothing changed. That
  // leaves the difference between the server's hash and the local one as the reason for Dirty.
  commit.file_meta = chunked({kContent}, path_).meta;
  commit.content_hash = hash_of(kContent);
  commit.chunks = chunked({kContent}, path_).chunks;

  ASSERT_TRUE(finish(commit));

  EXPECT_EQ(state(), static_cast<int>(LocalState::Dirty));
  EXPECT_EQ(item_text("lower(hex(content_hash))"), *node_.content_hash) << "the server's";
  EXPECT_EQ(item_text("lower(hex(version_id))"), blob_of(*node_.current_version_id).substr(2, 32));
  auto again = queued(item_, UploadOp::Content);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, commit.row.idem_key);
  EXPECT_EQ(chunk_rows(), 0);
}

// With the item gone there is nothing to settle. A node this upload created would stay on the
// server with no local item, so its removal is queued; a node that was there before is left alone.
TEST_F(CommitBookkeepingTest, AnItemDeletedMeanwhileKeepsItsStagedCopy) {
  for (bool created : {true, false}) {
    SCOPED_TRACE(created ? "created" : "committed");
    auto commit = commit_of(kContent, created);
    commit.staged = stage("edit-1", false);
    exec(fmt::format("DELETE FROM items WHERE id = {}", item_));

    ASSERT_TRUE(finish(commit));

    EXPECT_FALSE(queued(item_, UploadOp::Content));
    auto removal = queued(item_, UploadOp::Delete);
    EXPECT_EQ(removal.has_value(), created);
    if (removal) {
      EXPECT_EQ(removal->node_id, uuid(node_.id));
    }
    // A conflict copy or a saved change may own the copy now.
    EXPECT_TRUE(staged_file("edit-1"));
    // The queued removal must go as well, or the second round would find it and wrongly see a
    // Delete for a node it did not create.
    exec("DELETE FROM queue_upload; DELETE FROM staged");
    server_.delete_node(node_.id);
    item_ = add_item("a.txt", kRoot, false, std::nullopt, 3);
  }
}

// The staged row in the table is the one that was uploaded, so it and its copy go away. What the
// item becomes depends on whether the content still exists locally without that copy.
TEST_F(CommitBookkeepingTest, AConsumedStagedEditSettlesTheItemAndLosesItsCopy) {
  struct Case {
    const char* name;
    bool shell_has;
    LocalState state;
    bool download;
  } cases[] = {
      {"the shell holds the content", true, LocalState::Hydrated, false},
      {"only the copy held it", false, LocalState::Placeholder, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto commit = commit_of(kContent);
    commit.staged = stage("edit-2", c.shell_has);
    // Without a shell the item had no file of its own in the sync root.
    if (!c.shell_has) std::filesystem::remove(root_ / path_);

    ASSERT_TRUE(finish(commit));

    EXPECT_EQ(state(), static_cast<int>(c.state));
    EXPECT_FALSE(staged_file("edit-2"));
    EXPECT_EQ(int_value("SELECT count(*) FROM staged"), 0);
    EXPECT_FALSE(queued(item_, UploadOp::Content));
    EXPECT_EQ(chunk_rows(), c.shell_has ? 1 : 0);
    if (c.shell_has) {
      // The 12 is the size in the staged row. The file written by SetUp has 21 bytes, so a stat of
      // that file would show up here.
      EXPECT_EQ(item_int("local_size"), 12);
    }
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), c.download ? 1 : 0);
    exec("DELETE FROM queue_download");
    exec(fmt::format("UPDATE items SET node_id = NULL, local_state = 3 WHERE id = {}", item_));
    server_.delete_node(node_.id);
  }
}

// An edit staged while the older one was uploading must survive the commit: its row and copy stay,
// and the item is Dirty until that edit has gone up.
TEST_F(CommitBookkeepingTest, ANewerStagedEditIsLeftForTheNextUpload) {
  for (bool content_queued : {false, true}) {
    SCOPED_TRACE(content_queued ? "content queued" : "nothing queued");
    auto commit = commit_of(kContent);
    commit.staged = stage("edit-old", true);
    // From here the table names "edit-new" while the commit still carries "edit-old". That
    // mismatch is how the step learns of a newer edit.
    stage("edit-new", true);
    // The job's own row has gone meanwhile (a stand-in for whatever took it); the newer edit
    // is queued only when nothing is.
    exec("DELETE FROM queue_upload");
    std::optional<store::QueueUploadRow> other;
    if (content_queued) other = queue(item_, UploadOp::Content);

    ASSERT_TRUE(finish(commit));

    EXPECT_EQ(state(), static_cast<int>(LocalState::Dirty));
    EXPECT_EQ(text_value("SELECT file FROM staged"), "edit-new");
    EXPECT_TRUE(staged_file("edit-new"));
    auto again = queued(item_, UploadOp::Content);
    ASSERT_TRUE(again);
    if (other) {
      EXPECT_EQ(again, other) << "the queued row is left as it was";
    }
    exec("DELETE FROM queue_upload; DELETE FROM staged");
    exec(fmt::format("UPDATE items SET node_id = NULL WHERE id = {}", item_));
    server_.delete_node(node_.id);
  }
}

// The commit names a staged row the table does not have, so the run can no longer tell what became
// of the edit. The item keeps its state and the queue row stays.
TEST_F(CommitBookkeepingTest, ARunWhoseStagedRowIsGoneChangesNothingMore) {
  auto commit = commit_of(kContent);
  commit.staged = store::StagedRow{.item_id = item_, .file = "edit-gone", .size = 1, .mtime = 1};
  ASSERT_TRUE(finish(commit));
  EXPECT_EQ(state(), static_cast<int>(LocalState::Uploading));
  EXPECT_TRUE(queued(item_, UploadOp::Content)) << "kept";
}

// A failing step rolls everything back; what was collected before it is still reported.
TEST_F(CommitBookkeepingTest, AFailingStepRollsBackAndStillReportsWhatCameBefore) {
  // Refuses materialize_item and lets the other operations through, so the failure comes from one
  // known step late in the bookkeeping.
  class Refusing final : public local::FolderAdapter {
   public:
    Result<void> materialize_item(const store::Item&) override {
      return fail(CoreError::platform_adapter("refused"));
    }
    Result<void> update_item(const store::Item&) override { return {}; }
    Result<void> identity_variant_1(const store::Item&) override { return {}; }
    Result<void> identity_variant_2(const store::Item&) override { return {}; }
    Result<void> identity_variant_3(const store::Item&) override { return {}; }
    Result<void> identity_variant_4(const store::Item&) override { return {}; }
    Result<void> reserved_operation(std::string_view, std::string_view) override { return {}; }
    Result<void> move_item(const store::Item&, std::string_view) override { return {}; }
    Result<void> delete_item(const store::Item&) override { return {}; }
    Result<void> install_file_item(const store::Item&, const std::filesystem::path&,
                                   std::optional<mode_t>) override {
      return {};
    }
    Result<void> dehydrate_item(const store::Item&) override { return {}; }
    Result<local::EvictionOutcome> evict_item(const store::Item&, std::string_view) override {
      return local::EvictionOutcome::Declined;
    }
    Result<local::EvictionOutcome> eviction_outcome(const store::Item&, std::string_view) override {
      return local::EvictionOutcome::Unknown;
    }
    Result<void> finish_eviction(std::string_view) override { return {}; }
    Result<void> set_read_only_item(const store::Item&, bool) override { return {}; }
    Result<void> pin_changed_item(const store::Item&, store::Pin) override { return {}; }
    bool works_on_paths() const override { return true; }
  };
  shared_->adapter = std::make_shared<Refusing>();
  auto commit = commit_of(kContent);
  // With shell_has false the item has to become a placeholder, which leads the commit to the
  // refused materialize_item.
  commit.staged = stage("edit-3", false);
  commit.transfer = start_transfer(item_, commit.file_meta.size);

  auto failed = finish(commit);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::PlatformAdapter);
  // hex() of a NULL column gives an empty text, so this shows the node id is unset again after
  // having been applied.
  EXPECT_EQ(item_text("hex(node_id)"), "") << "rolled back";
  EXPECT_EQ(state(), static_cast<int>(LocalState::Uploading));
  EXPECT_TRUE(queued(item_, UploadOp::Content));
  EXPECT_EQ(int_value("SELECT count(*) FROM staged"), 1);
  EXPECT_TRUE(staged_file("edit-3")) << "removed only after a commit";
  EXPECT_FALSE(commit.transfer->completed.load()) << "its row is unfinished again";
  EXPECT_EQ(int_value("SELECT count(*) FROM transfer_activity WHERE completed_at IS NULL"), 1);
  // A commit that succeeds pushes two records; here the second, for the settled item, is never
  // reached.
  EXPECT_EQ(sink_->changed().size(), 1u) << "the node's application, pushed before the failure";
}

// Runs the same fixture through the path for content that needs no commit on the server. The
// inputs are just the queue row, an optional staged edit and the stat taken at hashing.
class CommitStepTest : public CommitBookkeepingTest {
 protected:
  Result<void> commit_step(const store::QueueUploadRow& row, std::optional<store::StagedRow> staged,
                           common::FileMeta hashed) {
    return run(finish_upload_without_commit(shared_, row, std::move(staged), hashed));
  }
};

TEST_F(CommitStepTest, AnUnchangedFileIsHydratedWithoutAnyRequest) {
  const auto row = queue(item_, UploadOp::Content);
  const auto hashed = chunked({kContent}, path_).meta;

  ASSERT_TRUE(commit_step(row, std::nullopt, hashed));

  EXPECT_EQ(state(), static_cast<int>(LocalState::Hydrated));
  EXPECT_EQ(item_int("file_id"), static_cast<std::int64_t>(hashed.file_id));
  EXPECT_EQ(item_int("local_size"), static_cast<std::int64_t>(hashed.size));
  EXPECT_EQ(item_int("local_mtime"), hashed.mtime);
  EXPECT_FALSE(queued(item_, UploadOp::Content));
  // The fake server records what it receives, so an empty list proves the item was settled from
  // local state alone.
  EXPECT_TRUE(server_.requests().empty());
}

// A save between the hash and this step is not synced: the scan passes over an Uploading item,
// so only this step can notice it.
TEST_F(CommitStepTest, ASaveAfterTheHashLeavesTheItemDirtyAndQueuedAgain) {
  const auto row = queue(item_, UploadOp::Content);
  const auto hashed = chunked({kContent}, path_).meta;
  // Appending after the stat was taken changes the size, and with it the answer to whether the
  // hashed file is still the one on disk.
  std::ofstream(root_ / path_, std::ios::app) << " and a later save";

  ASSERT_TRUE(commit_step(row, std::nullopt, hashed));

  EXPECT_EQ(state(), static_cast<int>(LocalState::Dirty));
  auto again = queued(item_, UploadOp::Content);
  ASSERT_TRUE(again);
  EXPECT_NE(again->idem_key, row.idem_key);
}

// No node came into being here, so there is nothing to remove on the server. The staged copy
// stays, as it does after a commit whose item has gone.
TEST_F(CommitStepTest, AnItemDeletedMeanwhileOnlyLosesItsRow) {
  const auto row = queue(item_, UploadOp::Content);
  const auto staged = stage("edit-4", false);
  exec(fmt::format("DELETE FROM items WHERE id = {}", item_));

  ASSERT_TRUE(commit_step(row, staged, chunked({kContent}, path_).meta));

  EXPECT_FALSE(queued(item_, UploadOp::Content));
  EXPECT_TRUE(staged_file("edit-4"));
}

}  // namespace
}  // namespace zimbrel::core::engine
