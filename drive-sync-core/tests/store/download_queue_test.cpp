/*
 * Runs the download queue's statements against a real state.db. A request raises a counter in the
 * meta table and stores the result as the generation of the item's queue row; picks return that
 * generation, and a delete names it, so a request renewed in between survives. The checks mostly
 * read the counter and rows back with plain SQL instead of trusting the calls under test. Calls
 * that get conn() run under the fixture's lock, while those that get the StateDb take the lock
 * themselves and need unlock() first.
 */
#include "store/download_queue.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "state_db_test.hpp"
#include "store/db_error.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kCounter =
    "SELECT value FROM meta WHERE key = 'download_request_generation'";

class DownloadQueueTest : public zimbrel::testing::CurrentDbTest {
 protected:
  void request(std::int64_t item, std::uint8_t priority) {
    auto done = request_download(conn(), item, priority);
    ASSERT_TRUE(done) << done.error().text();
  }
  // Joins priority, attempts, not_before, last_error and gen with spaces, so a fresh policy
  // request reads "1 0 0 - 1". The coalesce matters: in SQL a NULL last_error would turn the whole
  // joined text into NULL.
  std::string row_of(std::int64_t item) {
    return text_value(
        "SELECT priority || ' ' || attempts || ' ' || not_before || ' ' || "
        "coalesce(last_error, '-') || ' ' || gen FROM queue_download WHERE item_id = " +
        std::to_string(item));
  }
  // The literal goes into the SQL as it is, so the caller picks its type: 10 is an integer, '12'
  // with its quotes a text.
  void set_counter(std::string_view literal) {
    exec("INSERT OR REPLACE INTO meta (key, value) VALUES ('download_request_generation', " +
         std::string(literal) + ")");
  }
};

TEST_F(DownloadQueueTest, FirstRequestCreatesTheCounterFromTheQueue) {
  request(5, kPolicyPriority);
  EXPECT_EQ(row_of(5), "1 0 0 - 1");
  EXPECT_EQ(int_value(kCounter), 1);
  EXPECT_EQ(text_value("SELECT typeof(value) FROM meta WHERE key='download_request_generation'"),
            "integer");
}

TEST_F(DownloadQueueTest, CounterStartsAboveTheLargestQueuedGeneration) {
  // Rows are planted while no counter exists. The first request must then start above them,
  // whatever their item or priority: max(7, 3) + 1 = 8.
  exec("INSERT INTO queue_download (item_id, priority, gen) VALUES (1, 0, 7), (2, 1, 3)");
  request(9, kUserPriority);
  EXPECT_EQ(row_of(9), "0 0 0 - 8");
  EXPECT_EQ(int_value(kCounter), 8);
}

TEST_F(DownloadQueueTest, RenewalKeepsTheUrgentPriorityAndClearsFailures) {
  request(1, kUserPriority);
  request(1, kPolicyPriority);
  // The lower number is the more urgent, so a policy request (1) leaves the user's 0 in place, yet
  // still takes a new generation.
  EXPECT_EQ(row_of(1), "0 0 0 - 2");
  request(2, kPolicyPriority);
  request(2, kUserPriority);
  // The other order ends the same way: 1 drops to 0, and the two requests took generations 3 and
  // 4.
  EXPECT_EQ(row_of(2), "0 0 0 - 4");
  // Gives the rows a failure history; the next request must reset all three columns, or a renewed
  // download would go on waiting for its old retry time.
  exec("UPDATE queue_download SET attempts = 4, not_before = 99, last_error = 'boom'");
  request(2, kPolicyPriority);
  EXPECT_EQ(row_of(2), "0 0 0 - 5");
}

TEST_F(DownloadQueueTest, CounterEndsAtTheLargestValueAndThenQueuesNothing) {
  // One below the largest 64-bit integer: the first request can still raise it, the second has no
  // value left to take.
  set_counter("9223372036854775806");
  request(1, kUserPriority);
  EXPECT_EQ(row_of(1), "0 0 0 - 9223372036854775807");
  auto next = request_download(conn(), 2, kUserPriority);
  ASSERT_FALSE(next);
  // Running out shows as a no-rows error, not as a wrapped or reused generation.
  EXPECT_TRUE(is_no_rows(next.error())) << next.error().text();
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download WHERE item_id = 2"), 0);
  // The failed request must also have ended the transaction it opened itself.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(DownloadQueueTest, DamagedCounterIsNeitherRaisedNorRepaired) {
  // A text that looks like a number is refused like a negative, a fraction or NULL; just a
  // non-negative integer will do as a counter.
  for (const char* literal : {"'12'", "-1", "1.5", "'junk'", "NULL"}) {
    SCOPED_TRACE(literal);
    set_counter(literal);
    // quote() keeps the type visible, '12' against 12, so a silent conversion would show up as a
    // change.
    const std::string before = text_value(
        "SELECT quote(value) FROM meta WHERE key = "
        "'download_request_generation'");
    auto requested = request_download(conn(), 1, kUserPriority);
    ASSERT_FALSE(requested);
    EXPECT_TRUE(is_no_rows(requested.error())) << requested.error().text();
    auto init = init_download_request_generation(conn());
    ASSERT_FALSE(init);
    EXPECT_TRUE(is_no_rows(init.error())) << init.error().text();
    EXPECT_EQ(text_value("SELECT quote(value) FROM meta WHERE key = "
                         "'download_request_generation'"),
              before);
    EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
  }
}

TEST_F(DownloadQueueTest, InitNeverMovesTheCounterBack) {
  // The result is the largest of the counter, the highest queued generation and 0: "-5" alone
  // gives 0, 50 with 10 stays 50, and 5 with 10 rises to 10.
  const struct {
    const char* counter;  // SQL literal or nullptr for none
    const char* queue_gen;
    std::int64_t expected;
  } cases[] = {
      {nullptr, nullptr, 0},
      {nullptr, "-5", 0},
      {"50", "10", 50},
      {"5", "10", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.counter ? c.counter : "none") + "/" +
                 (c.queue_gen ? c.queue_gen : "empty"));
    exec("DELETE FROM meta WHERE key = 'download_request_generation'; DELETE FROM queue_download");
    if (c.counter) set_counter(c.counter);
    if (c.queue_gen) {
      exec(std::string("INSERT INTO queue_download (item_id, priority, gen) VALUES (1, 0, ") +
           c.queue_gen + ")");
    }
    auto init = init_download_request_generation(conn());
    ASSERT_TRUE(init) << init.error().text();
    EXPECT_EQ(int_value(kCounter), c.expected);
  }
}

TEST_F(DownloadQueueTest, OwnTransactionRollsBackEveryStepOnFailure) {
  set_counter("10");
  // ABORT undoes just the failing insert, so the counter is back at 10 only if the request rolls
  // back its whole transaction.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON queue_download "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto requested = request_download(conn(), 1, kUserPriority);
  ASSERT_FALSE(requested);
  EXPECT_EQ(requested.error().kind(), CoreError::Kind::Database);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(int_value(kCounter), 10);  // the raise went with the failed insert
}

TEST_F(DownloadQueueTest, InsideTheCallersTransactionTheCallerCommitsOrRollsBack) {
  set_counter("10");
  exec("BEGIN IMMEDIATE");
  // Inside an open transaction the request must not commit, so that the ROLLBACK below takes back
  // both the row and the raised counter.
  request(1, kUserPriority);
  EXPECT_TRUE(conn().in_transaction());
  exec("ROLLBACK");
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
  EXPECT_EQ(int_value(kCounter), 10);

  exec("BEGIN IMMEDIATE");
  // Created inside the transaction, so the ROLLBACK at the end removes the trigger too.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON queue_download "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  ASSERT_FALSE(request_download(conn(), 2, kUserPriority));
  EXPECT_TRUE(conn().in_transaction());  // left for the caller
  exec("ROLLBACK");
}

TEST_F(DownloadQueueTest, PicksByPriorityThenItemAndOnlyDueRows) {
  // At time 100, item 2 is not due until 500 and item 1 has the lesser priority. Items 3 and 4 tie
  // on priority, and the lower id wins. Item 3 also shows that a not_before equal to now counts as
  // due.
  exec(
      "INSERT INTO queue_download (item_id, priority, attempts, not_before, gen) VALUES "
      "(1, 1, 0, 0, 11), (2, 0, 0, 500, 12), (3, 0, 2, 100, 13), (4, 0, 0, 0, 14)");
  auto first = next_download_row(conn(), 100);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, (DownloadRequestRow{.item_id = 3, .priority = 0, .attempts = 2, .gen = 13}));
  // Before the earliest not_before, 0, nothing is due; that is an empty result, not an error.
  auto none = next_download_row(conn(), -1);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(DownloadQueueTest, OutOfRangeStoredValuesReadAsTheirFallbacks) {
  // A priority outside 0 to 255 reads as 1, the policy priority, and an attempts value outside 32
  // bits as UINT32_MAX. The limits 255 and 4294967295 still fit and come back unchanged. The row
  // is picked in each case, so a bad value can't hide a request.
  const struct {
    const char* priority;
    const char* attempts;
    std::uint8_t want_priority;
    std::uint32_t want_attempts;
  } cases[] = {
      {"300", "0", 1, 0},
      {"-1", "-1", 1, UINT32_MAX},
      {"7", "4294967296", 7, UINT32_MAX},
      {"255", "4294967295", 255, UINT32_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.priority) + "/" + c.attempts);
    exec("DELETE FROM queue_download");
    exec(std::string("INSERT INTO queue_download (item_id, priority, attempts, gen) VALUES (1, ") +
         c.priority + ", " + c.attempts + ", 3)");
    auto row = next_download_row(conn(), 0);
    ASSERT_TRUE(row) << row.error().text();
    ASSERT_TRUE(row->has_value());
    EXPECT_EQ((*row)->priority, c.want_priority);
    EXPECT_EQ((*row)->attempts, c.want_attempts);
  }
}

TEST_F(DownloadQueueTest, StagedPickTakesOnlyDueUserRowsWithAStagedEdit) {
  // Each of the other rows misses one condition: item 1 has policy priority, item 2 is due at 900,
  // and item 4 has no staged edit. Once item 3 is gone, nothing may be picked.
  exec(
      "INSERT INTO staged (item_id, file, size, mtime) VALUES (1, 'a', 0, 0), (2, 'b', 0, 0), "
      "(3, 'c', 0, 0);"
      "INSERT INTO queue_download (item_id, priority, attempts, not_before, gen) VALUES "
      "(1, 1, 0, 0, 1), (2, 0, 0, 900, 2), (3, 0, 1, 0, 3), (4, 0, 0, 0, 4)");
  auto row = next_staged_download_row(conn(), 100);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(*row, (DownloadRequestRow{.item_id = 3, .priority = 0, .attempts = 1, .gen = 3}));
  exec("DELETE FROM queue_download WHERE item_id = 3");
  row = next_staged_download_row(conn(), 100);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->has_value());
}

TEST_F(DownloadQueueTest, DeleteWithAnOldGenerationLeavesTheRenewedRequest) {
  request(1, kUserPriority);
  request(1, kUserPriority);  // renewed: gen 2
  // Generation 1 no longer matches the row, so nothing is deleted, and that still counts as
  // success.
  ASSERT_TRUE(delete_download_request(conn(), 1, 1));
  EXPECT_EQ(download_queued(conn(), 1), true);
  unlock();
  ASSERT_TRUE(lock_and_delete_download_request(*db_, 1, 2));
  EXPECT_EQ(download_queued(conn(), 1), false);
}

TEST_F(DownloadQueueTest, RenewalTouchesOnlyAQueuedRequestAndKeepsItsPriority) {
  request(1, kUserPriority);
  request(2, kPolicyPriority);
  // The requests took generations 1 and 2, the renewals take 3 and 4. Item 3 isn't queued: its
  // renewal succeeds without adding a row or using up a generation.
  for (const std::int64_t item : {1, 2, 3}) ASSERT_TRUE(renew_download_request(conn(), item));
  EXPECT_EQ(row_of(1), "0 0 0 - 3");
  EXPECT_EQ(row_of(2), "1 0 0 - 4");
  EXPECT_EQ(download_queued(conn(), 3), false);
  EXPECT_EQ(int_value(kCounter), 4);
}

TEST_F(DownloadQueueTest, ClearTakesTheItemsRequestWhateverItsGeneration) {
  request(1, kUserPriority);
  request(1, kPolicyPriority);
  request(2, kPolicyPriority);
  // Takes no generation, unlike the guarded delete, so the renewed row goes as well.
  ASSERT_TRUE(clear_download_request(conn(), 1));
  EXPECT_EQ(download_queued(conn(), 1), false);
  EXPECT_EQ(download_queued(conn(), 2), true);
  EXPECT_TRUE(clear_download_request(conn(), 1));  // nothing left is no error
}

// The download job holds the generation it started with while another writer (an API call of
// another process) requests the item again: the job's guarded delete leaves the new request.
TEST_F(DownloadQueueTest, ARequestFromAnotherWriterSurvivesTheOldJobsDelete) {
  request(1, kPolicyPriority);
  auto picked = next_download_row(conn(), 0);
  ASSERT_TRUE(picked && picked->has_value());
  // A copy from before the renewal, so job.gen stays 1 while the row moves on to 2.
  const DownloadRequestRow job = **picked;
  unlock();

  // A second StateDb on the same file plays the other writer.
  auto other = open_state_db(dir_ / "state.db", true);
  ASSERT_TRUE(other) << other.error().text();
  {
    Tx tx = (*other)->lock();
    auto renewed = request_download(tx.connection(), 1, kUserPriority);
    ASSERT_TRUE(renewed) << renewed.error().text();
  }

  ASSERT_TRUE(lock_and_delete_download_request(*db_, job.item_id, job.gen));
  // The row left is the renewed one, now with the user's priority.
  EXPECT_EQ(row_of(1), "0 0 0 - 2");
}

TEST_F(DownloadQueueTest, LocalGenerationGuard) {
  exec("INSERT INTO items (id, space_id, name, kind) VALUES (1, x'00', 'f', 1)");
  auto gen = item_local_generation(conn(), 1);
  ASSERT_TRUE(gen) << gen.error().text();
  EXPECT_FALSE(local_generation_changed(conn(), 1, *gen));
  exec("UPDATE items SET local_state = 1 WHERE id = 1");  // the trigger raises it
  EXPECT_TRUE(local_generation_changed(conn(), 1, *gen));

  auto missing = item_local_generation(conn(), 2);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_no_rows(missing.error()));
  // An item that doesn't exist counts as changed, even against 0.
  EXPECT_TRUE(local_generation_changed(conn(), 2, 0));
  // Makes the read itself fail; a generation that can't be read must count as changed too.
  exec("ALTER TABLE items RENAME TO items_gone");
  EXPECT_TRUE(local_generation_changed(conn(), 1, *gen + 1));
}

TEST_F(DownloadQueueTest, RemovePartialDeletesFileAndRequest) {
  request(1, kUserPriority);
  request(2, kUserPriority);
  const auto partial = dir_ / "partial.tmp";
  std::ofstream(partial) << "half";
  ASSERT_TRUE(remove_partial_and_request(partial, 1, 1, conn()));
  EXPECT_FALSE(std::filesystem::exists(partial));
  // The file is already gone: the request goes all the same.
  ASSERT_TRUE(remove_partial_and_request(partial, 2, 2, conn()));
  EXPECT_EQ(int_value("SELECT count(*) FROM queue_download"), 0);
}

TEST_F(DownloadQueueTest, TotalsCountRowsBytesConflictsAndTheNextDueTime) {
  // Upload bytes are 10: item 2 has no local_size, and the op 3 rows (items 3 and 99) add none.
  // Download bytes are 2000 + 3000, as item 98 has no items row, though it counts as a download.
  // One of the three conflicts is resolved.
  exec(
      "INSERT INTO items (id, space_id, name, kind, size, local_size) VALUES "
      "(1, x'00', 'a', 1, 1000, 10), (2, x'00', 'b', 1, 2000, NULL), (3, x'00', 'c', 1, 3000, 30);"
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key, not_before) VALUES "
      "(1, 1, x'00', x'01', 0), (2, 1, x'00', x'02', 700), (3, 3, x'00', x'03', 0), "
      "(99, 3, x'00', x'04', 400);"  // a move of a deleted item
      "INSERT INTO queue_download (item_id, priority, not_before, gen) VALUES "
      "(2, 0, 50, 1), (3, 0, 900, 2), (98, 1, 0, 3);"
      "INSERT INTO conflicts (kind, original_path, copy_path, created_at, resolved) VALUES "
      "(0, 'a', 'b', 0, 0), (0, 'a', 'c', 0, 1), (1, 'x', 'y', 0, 0)");
  auto totals = queue_totals(conn(), 100);
  ASSERT_TRUE(totals) << totals.error().text();
  EXPECT_EQ(totals->uploads, 4u);
  EXPECT_EQ(totals->upload_bytes, 10u);
  EXPECT_EQ(totals->downloads, 3u);
  EXPECT_EQ(totals->download_bytes, 5000u);
  EXPECT_EQ(totals->conflicts, 2u);
  // The earliest time still ahead of 100 across both queues: 400, before 700 and 900. Rows already
  // due don't count, so at 1000 there is none.
  EXPECT_EQ(totals->next_due, 400);
  totals = queue_totals(conn(), 1000);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->next_due, std::nullopt);
}

// A file that grew since the scan queued it goes up at the size its upload read: the transfer
// under way counts its size, not the one queued. Finished transfers and downloads do not.
TEST_F(DownloadQueueTest, AnUploadUnderWayCountsTheSizeItSends) {
  exec(
      "INSERT INTO items (id, space_id, name, kind, size, local_size) VALUES "
      "(1, x'00', 'log', 1, 0, 10), (2, x'00', 'b', 1, 0, 20);"
      "INSERT INTO queue_upload (item_id, op, space_id, idem_key) VALUES "
      "(1, 1, x'00', x'01'), (2, 1, x'00', x'02');"
      "INSERT INTO transfer_activity (id, item_id, name, path, direction, done, total, "
      "started_at, completed_at, heartbeat_at) VALUES "
      "('u1', 1, 'log', 'log', 0, 4, 25, 1, NULL, 1), "
      "('old', 2, 'b', 'b', 0, 5, 5, 1, 2, 2), "
      "('d2', 2, 'b', 'b', 1, 0, 900, 1, NULL, 1)");
  auto totals = queue_totals(conn(), 100);
  ASSERT_TRUE(totals) << totals.error().text();
  // 25 + 20: the running upload's total replaces item 1's queued 10, without taking off the 4
  // already done, and item 2 keeps its local_size.
  EXPECT_EQ(totals->upload_bytes, 45u);
}

}  // namespace
}  // namespace zimbrel::core::store
