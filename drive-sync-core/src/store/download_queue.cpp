/*
 * Keeps the queue of content downloads, one queue_download row per item, and sums up both transfer
 * queues for status and idle workers. A request takes a fresh number from a counter in meta and
 * stamps it on the row as gen. The pick functions return that gen, and the worker passes it back
 * when it deletes, defers or fails the row. Those writes match item and gen together, so the
 * outcome of an older download leaves a renewed request untouched.
 */
#include "store/download_queue.hpp"

#include <unistd.h>

#include <limits>

#include "store/db_error.hpp"
#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// Asked separately because kRaiseCounter returns no row both for a missing counter and for a
// damaged one, and only the missing one may be created.
constexpr std::string_view kCounterExists =
    "SELECT EXISTS(SELECT 1 FROM meta WHERE key='download_request_generation')";
// The upper bound matters because SQLite turns an overflowing integer addition into a
// floating-point value. 9223372036854775806 can still be raised once; after that the row stays as
// it is and RETURNING yields nothing.
constexpr std::string_view kRaiseCounter =
    "UPDATE meta SET value=value+1 WHERE key='download_request_generation'\n"
    "         AND typeof(value)='integer' AND value>=0 AND value<9223372036854775807\n"
    "         RETURNING value";
// In the DO UPDATE part a bare priority is the stored value and excluded.priority the new one: a
// stored 1 with a new 0 becomes 0, and a stored 0 with a new 1 stays 0.
constexpr std::string_view kUpsertRequest =
    "INSERT INTO queue_download (item_id, priority, gen) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (item_id) DO UPDATE SET priority = min(priority, excluded.priority), "
    "attempts = 0, not_before = 0, last_error = NULL, gen = excluded.gen";
// The inner max is the aggregate and gives NULL on an empty queue; the outer two-argument max is a
// scalar floor. An empty queue gives 0, gens 3 and 8 give 8, and a lone -5 gives 0.
constexpr std::string_view kLargestGen = "SELECT max(0,coalesce(max(gen),0)) FROM queue_download";
// With 8 as the largest queued gen, a missing counter starts at 8, a counter at 5 rises to 8 and
// one at 12 stays. Either WHERE can refuse the write, and then no row comes back.
constexpr std::string_view kInitCounter =
    "INSERT INTO meta(key,value)\n"
    "         SELECT 'download_request_generation',?1 WHERE ?1>=0 AND ?1<9223372036854775807\n"
    "         ON CONFLICT(key) DO UPDATE SET value=max(meta.value,excluded.value)\n"
    "         WHERE typeof(meta.value)='integer' AND meta.value>=0 AND "
    "meta.value<9223372036854775807\n"
    "         RETURNING value";
constexpr std::string_view kNextRow =
    "SELECT item_id, priority, attempts, gen FROM queue_download WHERE not_before <= ?1 "
    "ORDER BY priority, item_id LIMIT 1";
// Leaves out the priority column, since the WHERE fixes it at 0; pick must therefore be called
// with with_priority false.
constexpr std::string_view kNextStagedRow =
    "SELECT q.item_id,q.attempts,q.gen FROM queue_download q\n"
    "         JOIN staged s ON s.item_id=q.item_id\n"
    "         WHERE q.priority=0 AND q.not_before<=?1 ORDER BY q.item_id LIMIT 1";
constexpr std::string_view kDeleteRequest =
    "DELETE FROM queue_download WHERE item_id = ?1 AND gen = ?2";
// The gen is ?3 here but ?4 in kRecordFailure, so the argument order of the two callers differs as
// well.
constexpr std::string_view kDeferRow =
    "UPDATE queue_download SET not_before=?2 WHERE item_id=?1 AND gen=?3";
constexpr std::string_view kRecordFailure =
    "UPDATE queue_download SET attempts = attempts + 1, not_before = ?2, last_error = ?3 "
    "WHERE item_id = ?1 AND gen = ?4";
constexpr std::string_view kRequestCurrent =
    "SELECT 1 FROM queue_download WHERE item_id=?1 AND gen=?2";
constexpr std::string_view kDownloadQueued = "SELECT 1 FROM queue_download WHERE item_id = ?1";
constexpr std::string_view kClearRequest = "DELETE FROM queue_download WHERE item_id = ?1";
constexpr std::string_view kLocalGeneration = "SELECT local_generation FROM items WHERE id=?1";

// A content upload under way counts the size its transfer reads (a file that grew since the scan
// queued it goes up whole); one waiting counts the size the scan saw.
constexpr std::string_view kUploadTotals =
    "SELECT count(*), coalesce(sum(CASE WHEN q.op = 1 THEN coalesce(t.total, i.local_size, 0) "
    "ELSE 0 END), 0) FROM queue_upload q LEFT JOIN items i ON i.id = q.item_id "
    "LEFT JOIN (SELECT item_id, max(total) AS total FROM transfer_activity "
    "WHERE direction = 0 AND completed_at IS NULL GROUP BY item_id) t ON t.item_id = q.item_id";
// The LEFT JOIN keeps a request in the count even when its item row is missing; its NULL size is
// skipped by the sum.
constexpr std::string_view kDownloadTotals =
    "SELECT count(*), coalesce(sum(i.size), 0) FROM queue_download q "
    "LEFT JOIN items i ON i.id = q.item_id";
constexpr std::string_view kOpenConflicts = "SELECT count(*) FROM conflicts WHERE resolved = 0";
// Each inner min yields NULL when its queue has no waiting row, and the outer min ignores NULL:
// 500 for uploads and nothing for downloads gives 500. Rows already due fail the strict comparison
// and don't count.
constexpr std::string_view kNextDue =
    "SELECT min(nb) FROM (SELECT min(not_before) AS nb FROM queue_upload WHERE not_before > ?1 "
    "UNION ALL SELECT min(not_before) FROM queue_download WHERE not_before > ?1)";

constexpr std::string_view kNextDownloadDue =
    "SELECT min(not_before) FROM queue_download WHERE not_before > ?1";

// A row that must come back from an INSERT or UPDATE ... RETURNING; its value.
Result<std::int64_t> returned_value(Statement& st) {
  // One step is enough: SQLite makes all the changes of a RETURNING statement before it hands out
  // the first row.
  auto row = st.step();
  if (!row) return std::unexpected(std::move(row.error()));
  // Reached when a guard in the statement's WHERE refused the write.
  if (!*row) return fail(no_rows_error());
  return st.get<std::int64_t>(0);
}

// Needs an open transaction, so that the raised counter and the stamped row are kept or undone
// together. With the counter at 7 and a row of gen 5, both end at 8, and a worker still holding 5
// no longer matches.
Result<void> request_in_transaction(Connection& conn, std::int64_t item_id, std::uint8_t priority) {
  auto exists = query_value<bool>(conn, kCounterExists);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) {
    if (auto init = init_download_request_generation(conn); !init) return init;
  }
  std::int64_t gen = 0;
  {
    // The inner block drops this statement, which was stepped only once, before the upsert runs.
    auto st = conn.prepare(kRaiseCounter);
    if (!st) return std::unexpected(std::move(st.error()));
    auto value = returned_value(*st);
    if (!value) return std::unexpected(std::move(value.error()));
    gen = *value;
  }
  return execute_statement(conn, kUpsertRequest, item_id, priority, gen);
}

// Negative values saturate upwards too: -1 reads as 4294967295, not as a fresh row with no
// attempts.
std::uint32_t attempts_from(std::int64_t stored) {
  return std::in_range<std::uint32_t>(stored) ? static_cast<std::uint32_t>(stored)
                                              : std::numeric_limits<std::uint32_t>::max();
}

std::uint64_t count_from(std::int64_t stored) {
  return stored < 0 ? 0 : static_cast<std::uint64_t>(stored);
}

// Reads columns (item_id, [priority,] attempts, gen) from `st`.
Result<DownloadRequestRow> read_request(const Statement& st, bool with_priority) {
  int col = 0;
  auto item_id = st.get<std::int64_t>(col++);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  // The right value for kNextStagedRow, which selects only priority 0 and has no such column to
  // read.
  std::uint8_t priority = kUserPriority;
  if (with_priority) {
    auto stored = st.get<std::int64_t>(col++);
    if (!stored) return std::unexpected(std::move(stored.error()));
    priority =
        std::in_range<std::uint8_t>(*stored) ? static_cast<std::uint8_t>(*stored) : kPolicyPriority;
  }
  // The running column index makes this column 2 with a priority and column 1 without.
  auto attempts = st.get<std::int64_t>(col++);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  auto gen = st.get<std::int64_t>(col++);
  if (!gen) return std::unexpected(std::move(gen.error()));
  return DownloadRequestRow{
      .item_id = *item_id, .priority = priority, .attempts = attempts_from(*attempts), .gen = *gen};
}

// Works for statements that take `now` as ?1 and yield at most one row; `with_priority` has to
// agree with their column list.
Result<std::optional<DownloadRequestRow>> pick(Connection& conn, std::string_view sql, Micros now,
                                               bool with_priority) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, now);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<DownloadRequestRow>();
  auto read = read_request(*st, with_priority);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<DownloadRequestRow>(*read);
}

}  // namespace

Result<void> request_download(Connection& conn, std::int64_t item_id, std::uint8_t priority) {
  // SQLite refuses a BEGIN inside an open transaction, so the caller's own is used when there is
  // one.
  if (conn.in_transaction()) return request_in_transaction(conn, item_id, priority);
  return conn.immediate_transaction(
      [&] { return request_in_transaction(conn, item_id, priority); });
}

// The lookup and the upsert must see the same row. If it were deleted in between, the upsert would
// insert a new request with priority 255 instead of keeping an old priority.
Result<void> renew_download_request(Connection& conn, std::int64_t item_id) {
  auto queued = download_queued(conn, item_id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) return {};
  // The upsert keeps the more urgent of the two priorities: the stored one.
  return request_in_transaction(conn, item_id, std::numeric_limits<std::uint8_t>::max());
}

// Afterwards the counter is at least as large as every queued gen, so the next raise gives a
// number that no row carries yet.
Result<void> init_download_request_generation(Connection& conn) {
  auto largest = query_value<std::int64_t>(conn, kLargestGen);
  if (!largest) return std::unexpected(std::move(largest.error()));
  auto st = conn.prepare(kInitCounter);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, *largest);
  auto value = returned_value(*st);
  if (!value) return std::unexpected(std::move(value.error()));
  return {};
}

Result<std::optional<DownloadRequestRow>> next_download_row(Connection& conn, Micros now) {
  return pick(conn, kNextRow, now, true);
}

Result<std::optional<DownloadRequestRow>> next_staged_download_row(Connection& conn, Micros now) {
  return pick(conn, kNextStagedRow, now, false);
}

Result<void> delete_download_request(Connection& conn, std::int64_t item_id, std::int64_t gen) {
  return execute_statement(conn, kDeleteRequest, item_id, gen);
}

Result<void> lock_and_delete_download_request(StateDb& db, std::int64_t item_id, std::int64_t gen) {
  // The lock is held by `tx` until the function returns, so the caller must not already hold it.
  Tx tx = db.lock();
  return delete_download_request(tx.connection(), item_id, gen);
}

Result<bool> download_queued(Connection& conn, std::int64_t item_id) {
  return query_has_row(conn, kDownloadQueued, item_id);
}

Result<void> defer_download_row(Connection& conn, std::int64_t item_id, std::int64_t gen,
                                Micros not_before) {
  return execute_statement(conn, kDeferRow, item_id, not_before, gen);
}

Result<void> record_download_failure(Connection& conn, std::int64_t item_id, std::int64_t gen,
                                     Micros not_before, std::string_view message) {
  return execute_statement(conn, kRecordFailure, item_id, not_before, message, gen);
}

Result<bool> download_request_current(Connection& conn, std::int64_t item_id, std::int64_t gen) {
  return query_has_row(conn, kRequestCurrent, item_id, gen);
}

Result<void> clear_download_request(Connection& conn, std::int64_t item_id) {
  return execute_statement(conn, kClearRequest, item_id);
}

Result<std::int64_t> item_local_generation(Connection& conn, std::int64_t item_id) {
  return query_value<std::int64_t>(conn, kLocalGeneration, item_id);
}

bool local_generation_changed(Connection& conn, std::int64_t item_id, std::int64_t generation) {
  auto current = item_local_generation(conn, item_id);
  return !current || *current != generation;
}

// The file goes first: if the process stops between the two steps, the request is still queued,
// whereas the opposite order could leave a partial file that no request refers to.
Result<void> remove_partial_and_request(const std::filesystem::path& temp_file,
                                        std::int64_t item_id, std::int64_t gen, Connection& conn) {
  ::unlink(temp_file.c_str());  // already gone or not, the request goes
  return delete_download_request(conn, item_id, gen);
}

Result<QueueTotals> queue_totals(Connection& conn, Micros now) {
  QueueTotals totals;
  auto pair = [&](std::string_view sql, std::uint64_t& count,
                  std::uint64_t& bytes) -> Result<void> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    // Both totals statements aggregate without GROUP BY, so they yield one row even for empty
    // queues, with a count and a sum of 0.
    if (auto row = st->step_row(); !row) return row;
    auto n = st->get<std::int64_t>(0);
    if (!n) return std::unexpected(std::move(n.error()));
    auto sum = st->get<std::int64_t>(1);
    if (!sum) return std::unexpected(std::move(sum.error()));
    // Written only after both columns were read, so a failed read leaves the pair of totals at
    // zero.
    count = count_from(*n);
    bytes = count_from(*sum);
    return {};
  };
  if (auto done = pair(kUploadTotals, totals.uploads, totals.upload_bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  if (auto done = pair(kDownloadTotals, totals.downloads, totals.download_bytes); !done) {
    return std::unexpected(std::move(done.error()));
  }
  auto conflicts = query_value<std::int64_t>(conn, kOpenConflicts);
  if (!conflicts) return std::unexpected(std::move(conflicts.error()));
  totals.conflicts = count_from(*conflicts);
  auto next_due = next_transfer_due(conn, now);
  if (!next_due) return std::unexpected(std::move(next_due.error()));
  totals.next_due = *next_due;
  return totals;
}

Result<std::optional<Micros>> next_transfer_due(Connection& conn, Micros now) {
  return query_value<std::optional<std::int64_t>>(conn, kNextDue, now);
}

Result<std::optional<Micros>> next_download_due(Connection& conn, Micros now) {
  return query_value<std::optional<std::int64_t>>(conn, kNextDownloadDue, now);
}

}  // namespace zimbrel::core::store
