/*
 * Drives the upload queue against a real state database: rows go in through enqueue, come back
 * through the worker's own pick function, and are checked there or by raw SQL. States the calls
 * can't produce, such as malformed columns, are written by SQL. The row's key ties the tests
 * together: it survives a failure but changes when the operation is queued again, and from then on
 * writes that carry the old key must miss the row.
 */
#include "store/upload_queue.hpp"

#include <gtest/gtest.h>

#include <set>

#include "state_db_test.hpp"

namespace zimbrel::core::store {
namespace {

Uuid queue_uuid_of(std::uint8_t b) {
  Uuid u;
  u.bytes.fill(b);
  return u;
}

const Uuid kQueueSpace = queue_uuid_of(0xA1);
const Uuid kOtherSpace = queue_uuid_of(0xA2);

class UploadQueueTest : public zimbrel::testing::CurrentDbTest {
 protected:
  // ASSERT_TRUE leaves just this helper, so after a failed enqueue the error is recorded and the
  // calling test runs on.
  void enqueue(std::int64_t item, UploadOp op, std::optional<Uuid> node = std::nullopt,
               std::optional<std::string_view> previous = std::nullopt,
               const Uuid& space = kQueueSpace) {
    auto done = enqueue_upload(conn(), item, op, space, node, previous);
    ASSERT_TRUE(done) << done.error().text();
  }
  // Every row the worker may take at any time, in queue order.
  std::vector<QueueUploadRow> all_rows() {
    std::vector<QueueUploadRow> rows;
    std::int64_t after = 0;
    for (;;) {
      // MAX_MICROS as the current time makes deferred rows due too. The pick starts behind the id
      // in after; if that were not moved on, the loop would read the first row for ever.
      auto row = next_upload_row(conn(), MAX_MICROS, after);
      EXPECT_TRUE(row) << row.error().text();
      if (!row || !row->has_value()) return rows;
      after = (*row)->id;
      rows.push_back(**row);
    }
  }
  // Reports a failure unless there is exactly one row, yet still returns a default row for an
  // empty queue, so callers can read its fields.
  QueueUploadRow only_row() {
    auto rows = all_rows();
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? QueueUploadRow{} : rows.front();
  }
  void add_space(const Uuid& id, int upload_block) {
    auto st = conn().prepare(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir, upload_block) "
        "VALUES (?1, 0, 's', 1, x'00', 's', ?2)");
    ASSERT_TRUE(st);
    st->bind(1, std::span<const std::uint8_t>(id.bytes)).bind(2, upload_block);
    ASSERT_TRUE(st->execute());
  }
};

// Item 2 is there to give the position a meaning: after the second enqueue, item 1 must still be
// in front of it with its old id, while key, attempts, not_before and last_error start afresh.
TEST_F(UploadQueueTest, RequeueKeepsThePositionAndTakesAFreshKey) {
  enqueue(1, UploadOp::Content);
  enqueue(2, UploadOp::Content);
  const QueueUploadRow before = all_rows().front();
  // A failure leaves the key alone, so three writes guarded by the same key land and attempts
  // reaches 3.
  ASSERT_TRUE(record_upload_failure(conn(), before.id, 5000, "boom", before.idem_key));
  ASSERT_TRUE(record_upload_failure(conn(), before.id, 6000, "boom", before.idem_key));
  ASSERT_TRUE(record_upload_failure(conn(), before.id, 7000, "boom", before.idem_key));
  EXPECT_EQ(int_value("SELECT attempts FROM queue_upload WHERE item_id = 1"), 3);
  enqueue(1, UploadOp::Content);
  const QueueUploadRow after = all_rows().front();
  EXPECT_EQ(after.id, before.id);
  EXPECT_EQ(after.item_id, 1);
  EXPECT_NE(after.idem_key, before.idem_key);
  EXPECT_EQ(after.attempts, 0u);
  // A NULL last_error would make the whole joined text NULL, hence the coalesce to '-'.
  EXPECT_EQ(text_value("SELECT attempts || ' ' || not_before || ' ' || "
                       "coalesce(last_error, '-') FROM queue_upload WHERE item_id = 1"),
            "0 0 -");
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 2);
}

// The two optional columns merge differently. The first previous_path wins, so "a/x" outlives
// "b/x". The newest node id wins, but a missing one doesn't erase what is stored: 8, none, 9 reads
// as 8, 8, 9.
TEST_F(UploadQueueTest, EarliestPreviousPathAndKnownNodeIdSurviveARequeue) {
  enqueue(1, UploadOp::Move, queue_uuid_of(7), "a/x");
  enqueue(1, UploadOp::Move, std::nullopt, "b/x");
  EXPECT_EQ(only_row().previous_path, "a/x");
  EXPECT_EQ(only_row().node_id, queue_uuid_of(7));
  exec("DELETE FROM queue_upload");
  enqueue(2, UploadOp::Delete, queue_uuid_of(8));
  enqueue(2, UploadOp::Delete);
  EXPECT_EQ(only_row().node_id, queue_uuid_of(8));
  enqueue(2, UploadOp::Delete, queue_uuid_of(9));
  EXPECT_EQ(only_row().node_id, queue_uuid_of(9));
  EXPECT_EQ(only_row().previous_path, std::nullopt);
}

TEST_F(UploadQueueTest, QuotaBlockHoldsBackContentAndMkdirOnly) {
  add_space(kQueueSpace, 1);
  enqueue(1, UploadOp::Content);
  enqueue(2, UploadOp::Mkdir);
  enqueue(3, UploadOp::Move);
  enqueue(4, UploadOp::Delete);
  // A row whose space row is gone is not held back.
  enqueue(5, UploadOp::Content, std::nullopt, std::nullopt, kOtherSpace);
  std::vector<std::int64_t> items;
  for (const auto& row : all_rows()) items.push_back(row.item_id);
  EXPECT_EQ(items, (std::vector<std::int64_t>{3, 4, 5}));
  // The block is read from the space at pick time, so clearing it brings back all five rows
  // without a write to the queue.
  exec("UPDATE spaces SET upload_block = 0");
  EXPECT_EQ(all_rows().size(), 5u);
}

TEST_F(UploadQueueTest, OnlyDueRowsArePicked) {
  enqueue(1, UploadOp::Content);
  enqueue(2, UploadOp::Content);
  // The limit is inclusive: at 499 the pick passes over item 1 and takes item 2, at 500 item 1 is
  // due. It then comes first again, as the order goes by id and not by due time.
  exec("UPDATE queue_upload SET not_before = 500 WHERE item_id = 1");
  auto row = next_upload_row(conn(), 499, 0);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->item_id, 2);
  row = next_upload_row(conn(), 500, 0);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)->item_id, 1);
}

TEST_F(UploadQueueTest, WorkerAsksAgainPastRunningRows) {
  for (int item = 1; item <= 9; ++item) enqueue(item, UploadOp::Content);
  // Leaves gaps between the ids, so the walk has to go on from the id it found.
  exec("DELETE FROM queue_upload WHERE id NOT IN (5, 7, 9)");
  std::vector<std::int64_t> asked;
  const std::set<std::int64_t> running = {5};
  // True for 5 sends the pick on behind that row, false for 7 ends it, so 9 is not asked about.
  auto row = next_idle_upload_row(conn(), 0, [&](std::int64_t id) {
    asked.push_back(id);
    return running.contains(id);
  });
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ((*row)->id, 7);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{5, 7}));
  // When every row is running the call succeeds but holds no row, so callers must check both
  // levels.
  row = next_idle_upload_row(conn(), 0, [](std::int64_t) { return true; });
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
}

TEST_F(UploadQueueTest, MalformedRowsFailThePickInsteadOfBeingSkipped) {
  // Two op values outside the known ones, ids of 2 and 17 bytes instead of 16, then text where a
  // blob belongs and a blob where text belongs.
  const char* breakages[] = {
      "UPDATE queue_upload SET op = 0 WHERE item_id = 1",
      "UPDATE queue_upload SET op = 5 WHERE item_id = 1",
      "UPDATE queue_upload SET space_id = x'0102' WHERE item_id = 1",
      "UPDATE queue_upload SET node_id = zeroblob(17) WHERE item_id = 1",
      "UPDATE queue_upload SET idem_key = 'text' WHERE item_id = 1",
      "UPDATE queue_upload SET previous_path = x'00' WHERE item_id = 1",
  };
  for (const char* breakage : breakages) {
    SCOPED_TRACE(breakage);
    exec("DELETE FROM queue_upload");
    enqueue(1, UploadOp::Move);
    // An intact row behind the broken one: a pick that skipped bad rows would return it and pass
    // unnoticed.
    enqueue(2, UploadOp::Move);
    exec(breakage);
    auto row = next_upload_row(conn(), 0, 0);
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().kind(), CoreError::Kind::Database);
  }
}

TEST_F(UploadQueueTest, StoredAttemptsOutsideTheRangeReadAsTheMaximum) {
  enqueue(1, UploadOp::Content);
  // The column holds 64 bits, the field 32. A plain cast would turn 4294967296 into 0, a row that
  // looks as if it had never failed.
  for (const char* stored : {"-1", "4294967296"}) {
    SCOPED_TRACE(stored);
    exec(std::string("UPDATE queue_upload SET attempts = ") + stored);
    EXPECT_EQ(only_row().attempts, UINT32_MAX);
  }
}

// These deletes take no key. With true the item's Content row goes and its Move row stays, with
// false both go, hence the counts 1 and 2. Item 2 outlasts them, which shows that the filters by
// item and by space hold.
TEST_F(UploadQueueTest, UnguardedDeletesRemoveWhateverIsQueued) {
  enqueue(1, UploadOp::Content);
  enqueue(1, UploadOp::Move);
  enqueue(2, UploadOp::Content);
  enqueue(3, UploadOp::Delete, std::nullopt, std::nullopt, kOtherSpace);
  auto deleted = delete_upload_ops(conn(), 1, true);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(upload_op_queued(conn(), 1, UploadOp::Move), true);
  EXPECT_EQ(upload_op_queued(conn(), 1, UploadOp::Content), false);
  enqueue(1, UploadOp::Content);
  deleted = delete_upload_ops(conn(), 1, false);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 2);
  deleted = delete_space_uploads(conn(), kOtherSpace);
  ASSERT_TRUE(deleted);
  EXPECT_EQ(*deleted, 1);
  EXPECT_EQ(text_value("SELECT group_concat(item_id) FROM queue_upload"), "2");
}

// The engine's job and a second writer (a scan, or another process) work on one row: every
// write of the job that started with the old key leaves the re-queued row alone.
TEST_F(UploadQueueTest, JobWritesLeaveARowQueuedAgainByAnotherWriterAlone) {
  enqueue(1, UploadOp::Content);
  const QueueUploadRow job = only_row();
  // The second handle writes to the same file, so this lock has to go first; the braces below end
  // each Tx for the same reason.
  unlock();

  auto other = open_state_db(dir_ / "state.db", true);
  ASSERT_TRUE(other) << other.error().text();
  {
    Tx tx = (*other)->lock();
    auto requeued = enqueue_upload(tx.connection(), 1, UploadOp::Content, kQueueSpace, std::nullopt,
                                   std::nullopt);
    ASSERT_TRUE(requeued) << requeued.error().text();
  }

  {
    Tx tx = db_->lock();
    Connection& c = tx.connection();
    EXPECT_EQ(upload_row_current(c, job.id, job.idem_key), false);
    // A write with an outdated key is no error: it returns success and changes nothing, which the
    // "0 0 -" further down proves. A job that needs to know whether the row is still its own asks
    // upload_row_current.
    ASSERT_TRUE(defer_upload_row(c, job.id, 999, job.idem_key));
    ASSERT_TRUE(record_upload_failure(c, job.id, 999, "old job failed", job.idem_key));
    ASSERT_TRUE(delete_upload_row(c, job.id, job.idem_key));
  }
  ASSERT_TRUE(lock_and_delete_upload_row(*db_, job));
  const QueueUploadRow now = only_row();
  EXPECT_EQ(now.id, job.id);
  EXPECT_NE(now.idem_key, job.idem_key);
  EXPECT_EQ(text_value("SELECT attempts || ' ' || not_before || ' ' || "
                       "coalesce(last_error, '-') FROM queue_upload"),
            "0 0 -");

  // The current key's writes do land.
  ASSERT_TRUE(defer_upload_row(conn(), now.id, 123, now.idem_key));
  EXPECT_EQ(int_value("SELECT not_before FROM queue_upload"), 123);
  EXPECT_EQ(upload_row_current(conn(), now.id, now.idem_key), true);
  unlock();
  ASSERT_TRUE(lock_and_delete_upload_row(*db_, now));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_upload"), 0);
}

}  // namespace
}  // namespace zimbrel::core::store
