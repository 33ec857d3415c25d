/*
 * Keeps the pending operations of items in queue_upload, one row for each item and operation.
 * enqueue_upload adds or renews a row under a fresh idem_key; next_idle_upload_row picks a due
 * row, and whoever works on it passes its id and key back to defer, fail or delete it. If the row
 * was queued again meanwhile the key differs, so those writes match nothing and the newer request
 * survives. The base setters and the bulk deletes go by item or space and ignore the key.
 */
#include "store/upload_queue.hpp"

#include <limits>

#include "store/run_statement.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::store {
namespace {

// The two coalesce calls favour opposite sides: node_id takes the new value if there is one,
// previous_path keeps the old. Moving a to b and then b to c thus leaves previous_path at a.
// base_version and base_seq are not in the SET list, so a renewed row keeps them until their
// setters run again.
constexpr std::string_view kEnqueue =
    "INSERT INTO queue_upload (item_id, op, space_id, node_id, idem_key, not_before, "
    "previous_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT (item_id, op) DO UPDATE SET "
    "idem_key = excluded.idem_key, attempts = 0, not_before = excluded.not_before, last_error = "
    "NULL, node_id = coalesce(excluded.node_id, node_id), previous_path = coalesce(previous_path, "
    "excluded.previous_path)";
// The LEFT JOIN keeps a row whose space is missing, and coalesce then reads its upload_block as 0.
// Ops 3 and 4 are Move and Delete, which pass even when the space is blocked.
constexpr std::string_view kNextRow =
    "SELECT q.id, q.item_id, q.op, q.space_id, q.node_id, q.idem_key, q.attempts, "
    "q.previous_path, q.base_version, q.base_seq FROM queue_upload q LEFT JOIN spaces s ON s.id = "
    "q.space_id "
    "WHERE q.id > ?2 "
    "AND q.not_before <= ?1 AND (q.op IN (3, 4) OR coalesce(s.upload_block, 0) = 0) ORDER BY "
    "q.id LIMIT 1";
// The columns must stay in the same order as in kNextRow, because read_row fetches them by
// position for both statements.
constexpr std::string_view kItemOp =
    "SELECT id, item_id, op, space_id, node_id, idem_key, attempts, previous_path, base_version, "
    "base_seq FROM queue_upload WHERE item_id = ?1 AND op = ?2";
constexpr std::string_view kSetBase =
    "UPDATE queue_upload SET base_version = ?3 WHERE item_id = ?1 AND op = ?2";
constexpr std::string_view kSetBaseSeq =
    "UPDATE queue_upload SET base_seq = ?2 WHERE item_id = ?1 AND op = 4";
constexpr std::string_view kDefer =
    "UPDATE queue_upload SET not_before = ?2 WHERE id = ?1 AND idem_key = ?3";
constexpr std::string_view kCurrent = "SELECT 1 FROM queue_upload WHERE id=?1 AND idem_key=?2";
constexpr std::string_view kOpQueued = "SELECT 1 FROM queue_upload WHERE item_id = ?1 AND op = ?2";
// op 4 is Delete. Rows without a node_id are left out, as queued_deletes has no key to file them
// under.
constexpr std::string_view kQueuedDeletes =
    "SELECT node_id, base_version FROM queue_upload WHERE space_id = ?1 AND op = 4 AND node_id "
    "IS NOT NULL";
constexpr std::string_view kDeleteRow = "DELETE FROM queue_upload WHERE id = ?1 AND idem_key = ?2";
constexpr std::string_view kDeleteItemOp =
    "DELETE FROM queue_upload WHERE item_id = ?1 AND op = ?2";
constexpr std::string_view kDeleteItemOps = "DELETE FROM queue_upload WHERE item_id = ?1";
constexpr std::string_view kDeleteSpace = "DELETE FROM queue_upload WHERE space_id = ?1";
constexpr std::string_view kSpaceNodeOps =
    "SELECT 1 FROM queue_upload WHERE space_id = ?1 AND op IN (3, 4) AND node_id IS NOT NULL";
// attempts is raised from the stored value, not from the copy the job read.
constexpr std::string_view kRecordFailure =
    "UPDATE queue_upload SET attempts = attempts + 1, not_before = ?2, last_error = ?3 WHERE id "
    "= ?1 AND idem_key = ?4";

// Columns by position, in the order of kNextRow's SELECT.
Result<QueueUploadRow> read_row(const Statement& st) {
  QueueUploadRow row;
  auto id = st.get<std::int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  row.id = *id;
  auto item_id = st.get<std::int64_t>(1);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  row.item_id = *item_id;
  auto op = st.get<std::int64_t>(2);
  if (!op) return std::unexpected(std::move(op.error()));
  // Checked before the cast, because UploadOp names only 1 to 4: a stored 5 fails the read instead
  // of becoming an operation no code handles.
  if (*op < 1 || *op > 4) return fail(st.out_of_range(2));
  row.op = static_cast<UploadOp>(*op);
  auto space_id = st.get<Uuid>(3);
  if (!space_id) return std::unexpected(std::move(space_id.error()));
  row.space_id = *space_id;
  auto node_id = st.get<std::optional<Uuid>>(4);
  if (!node_id) return std::unexpected(std::move(node_id.error()));
  row.node_id = *node_id;
  auto key = st.get<Uuid>(5);
  if (!key) return std::unexpected(std::move(key.error()));
  row.idem_key = *key;
  auto attempts = st.get<std::int64_t>(6);
  if (!attempts) return std::unexpected(std::move(attempts.error()));
  // A plain cast would wrap: 4294967296 would read as 0, a row that looks never tried. Here it
  // reads as 4294967295.
  row.attempts = std::in_range<std::uint32_t>(*attempts)
                     ? static_cast<std::uint32_t>(*attempts)
                     : std::numeric_limits<std::uint32_t>::max();
  auto previous = st.get<std::optional<std::string>>(7);
  if (!previous) return std::unexpected(std::move(previous.error()));
  row.previous_path = std::move(*previous);
  auto base = st.get<std::optional<Uuid>>(8);
  if (!base) return std::unexpected(std::move(base.error()));
  row.base_version = *base;
  auto seq = st.get<std::optional<std::int64_t>>(9);
  if (!seq) return std::unexpected(std::move(seq.error()));
  row.base_seq = *seq;
  return row;
}

}  // namespace

Result<std::int64_t> enqueue_upload(Connection& conn, std::int64_t item_id, UploadOp op,
                                    const Uuid& space_id, const std::optional<Uuid>& node_id,
                                    std::optional<std::string_view> previous_path) {
  const Uuid key = new_uuid_v7();
  // kNextRow accepts not_before <= now, so 0 makes the row due at once. On a conflict it also
  // replaces the later time that a failure or deferral had set.
  const Micros due_at_once = 0;
  return run_statement(conn, kEnqueue, item_id, static_cast<std::int64_t>(op), space_id, node_id,
                       key, due_at_once, previous_path);
}

Result<void> set_upload_base_version(Connection& conn, std::int64_t item_id, UploadOp op,
                                     const std::optional<Uuid>& version) {
  return execute_statement(conn, kSetBase, item_id, static_cast<std::int64_t>(op), version);
}

Result<void> set_upload_base_seq(Connection& conn, std::int64_t item_id,
                                 std::optional<std::int64_t> seq) {
  return execute_statement(conn, kSetBaseSeq, item_id, seq);
}

Result<std::optional<QueueUploadRow>> next_upload_row(Connection& conn, Micros now,
                                                      std::int64_t after_id) {
  auto st = conn.prepare(kNextRow);
  if (!st) return std::unexpected(std::move(st.error()));
  // ?1 is the time and ?2 the id, although the id is compared first in the SQL text.
  st->bind(1, now).bind(2, after_id);
  auto found = st->step();
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<QueueUploadRow>();
  auto row = read_row(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<QueueUploadRow>(std::move(*row));
}

Result<std::optional<QueueUploadRow>> next_idle_upload_row(
    Connection& conn, Micros now, const std::function<bool(std::int64_t id)>& running) {
  std::int64_t after = 0;
  for (;;) {
    auto row = next_upload_row(conn, now, after);
    // Ends on an error, on no due row or on an idle one. With due ids 3, 5 and 8 and jobs running
    // for 3 and 5, after goes 0, 3, 5 and row 8 is returned. after grows each round, so no row is
    // asked about twice.
    if (!row || !row->has_value() || !running((*row)->id)) return row;
    after = (*row)->id;
  }
}

Result<void> defer_upload_row(Connection& conn, std::int64_t id, Micros not_before,
                              const Uuid& idem_key) {
  // Moves only the due time; attempts and last_error stay, unlike in record_upload_failure. A key
  // that no longer matches updates no row, which is not an error, so the caller cannot tell from
  // the result.
  return execute_statement(conn, kDefer, id, not_before, idem_key);
}

Result<void> record_upload_failure(Connection& conn, std::int64_t id, Micros not_before,
                                   std::string_view message, const Uuid& idem_key) {
  return execute_statement(conn, kRecordFailure, id, not_before, message, idem_key);
}

Result<void> delete_upload_row(Connection& conn, std::int64_t id, const Uuid& idem_key) {
  return execute_statement(conn, kDeleteRow, id, idem_key);
}

// The row is a copy read earlier, perhaps under another lock, so the key check decides whether it
// is still the same request.
Result<void> lock_and_delete_upload_row(StateDb& db, const QueueUploadRow& row) {
  Tx tx = db.lock();
  return delete_upload_row(tx.connection(), row.id, row.idem_key);
}

Result<bool> upload_row_current(Connection& conn, std::int64_t id, const Uuid& idem_key) {
  return query_has_row(conn, kCurrent, id, idem_key);
}

Result<bool> upload_op_queued(Connection& conn, std::int64_t item_id, UploadOp op) {
  return query_has_row(conn, kOpQueued, item_id, static_cast<std::int64_t>(op));
}

Result<std::optional<QueueUploadRow>> queued_upload_op(Connection& conn, std::int64_t item_id,
                                                       UploadOp op) {
  auto st = conn.prepare(kItemOp);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id).bind(2, static_cast<std::int64_t>(op));
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::optional<QueueUploadRow>();
  auto row = read_row(*st);
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional<QueueUploadRow>(std::move(*row));
}

Result<std::map<Uuid, std::optional<Uuid>>> queued_deletes(Connection& conn, const Uuid& space_id) {
  auto st = conn.prepare(kQueuedDeletes);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, space_id);
  std::map<Uuid, std::optional<Uuid>> deletes;
  for (;;) {
    auto found = st->step();
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return deletes;
    auto node = st->get<Uuid>(0);
    if (!node) return std::unexpected(std::move(node.error()));
    auto base = st->get<std::optional<Uuid>>(1);
    if (!base) return std::unexpected(std::move(base.error()));
    // emplace keeps the first entry, so a second delete row for the same node would not replace
    // the base version already noted.
    deletes.emplace(*node, *base);
  }
}

Result<std::int64_t> delete_upload_ops(Connection& conn, std::int64_t item_id, bool content_only) {
  // Content only leaves the item's Mkdir, Move and Delete rows in the queue. A job already running
  // for a deleted row finds no match for its later guarded writes.
  if (content_only) {
    return run_statement(conn, kDeleteItemOp, item_id,
                         static_cast<std::int64_t>(UploadOp::Content));
  }
  return run_statement(conn, kDeleteItemOps, item_id);
}

Result<std::int64_t> delete_space_uploads(Connection& conn, const Uuid& space_id) {
  return run_statement(conn, kDeleteSpace, space_id);
}

// Queued content and mkdir rows do not count here, nor do moves and deletes without a node_id.
Result<bool> space_moves_or_deletes_queued(Connection& conn, const Uuid& space_id) {
  return query_has_row(conn, kSpaceNodeOps, space_id);
}

}  // namespace zimbrel::core::store
