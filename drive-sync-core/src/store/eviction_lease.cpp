/*
 * Stores eviction leases and reads them back: rows found by operation id that start open, may be
 * marked unknown while open, become committed and are deleted by a separate call. The item goes in
 * as JSON text and is parsed again on reading, so a lease carries its own copy of the item. The
 * insert does not check how many leases exist; a caller that keeps to two asks lease_room_left
 * first, in the same transaction.
 */
#include "store/eviction_lease.hpp"

#include <fmt/format.h>

#include "store/db_error.hpp"
#include "store/item_json.hpp"
#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

// Built from kLeaseColumns so that the columns come in the order map_lease_row reads them. Leases
// with the same started_at have no fixed order between them.
const std::string kOldestLeases =
    fmt::format("SELECT {} FROM eviction_leases ORDER BY started_at LIMIT 2", kLeaseColumns);

// committed and unknown are not named here, so a new row takes the table's defaults for them and
// lease.committed is ignored.
constexpr std::string_view kInsertLease =
    "INSERT INTO eviction_leases(item_id,operation,local_generation,selection_generation,"
    "last_used,started_at,item_snapshot) VALUES(?1,?2,?3,?4,?5,?6,?7)";
constexpr std::string_view kDeleteLease = "DELETE FROM eviction_leases WHERE operation=?1";
// Committed rows count too: one row gives 1, two rows give 0. A committed lease therefore keeps
// its place until delete_eviction_lease removes it.
constexpr std::string_view kRoomLeft = "SELECT count(*)<2 FROM eviction_leases";
constexpr std::string_view kOpen =
    "SELECT EXISTS(SELECT 1 FROM eviction_leases WHERE operation=?1 AND committed=0)";
// An answer that comes after the commit matches no row, which SQLite does not treat as an error,
// so it cannot set unknown again on a finished lease.
constexpr std::string_view kSetUnknown =
    "UPDATE eviction_leases SET unknown=?2 WHERE operation=?1 AND committed=0";
// Without a committed=0 condition a repeated commit leaves the row as it was. Clearing unknown in
// the same statement keeps a reader from finding a lease both committed and unknown.
constexpr std::string_view kCommit =
    "UPDATE eviction_leases SET committed=1,unknown=0 WHERE operation=?1";

}  // namespace

Result<void> insert_eviction_lease(Connection& conn, const EvictionLease& lease,
                                   Micros started_at) {
  auto snapshot = write_item_json(lease.item_snapshot);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return execute_statement(conn, kInsertLease, lease.item_id, lease.operation,
                           lease.local_generation, lease.selection_generation, lease.last_used,
                           started_at, *snapshot);
}

Result<void> delete_eviction_lease(Connection& conn, std::string_view operation) {
  return execute_statement(conn, kDeleteLease, operation);
}

Result<bool> lease_room_left(Connection& conn) { return query_value<bool>(conn, kRoomLeft); }

Result<bool> lease_open(Connection& conn, std::string_view operation) {
  return query_value<bool>(conn, kOpen, operation);
}

Result<void> set_lease_unknown(Connection& conn, std::string_view operation, bool unknown) {
  return execute_statement(conn, kSetUnknown, operation, std::int64_t{unknown ? 1 : 0});
}

Result<void> commit_eviction_lease(Connection& conn, std::string_view operation) {
  return execute_statement(conn, kCommit, operation);
}

// The indexes 0 to 6 follow kLeaseColumns, so a column added or moved there must be changed here
// as well. The first column that fails ends the mapping, and no half-filled lease is returned.
Result<EvictionLease> map_lease_row(const Statement& st) {
  EvictionLease lease;
  auto item_id = st.get<std::int64_t>(0);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  lease.item_id = *item_id;
  auto operation = st.get<std::string>(1);
  if (!operation) return std::unexpected(std::move(operation.error()));
  lease.operation = std::move(*operation);
  auto local_generation = st.get<std::int64_t>(2);
  if (!local_generation) return std::unexpected(std::move(local_generation.error()));
  lease.local_generation = *local_generation;
  // Read as an optional because a lease may have no selection generation; the other columns must
  // hold a value.
  auto selection = st.get<std::optional<std::int64_t>>(3);
  if (!selection) return std::unexpected(std::move(selection.error()));
  lease.selection_generation = *selection;
  auto last_used = st.get<std::int64_t>(4);
  if (!last_used) return std::unexpected(std::move(last_used.error()));
  lease.last_used = *last_used;
  auto committed = st.get<std::int64_t>(5);
  if (!committed) return std::unexpected(std::move(committed.error()));
  lease.committed = *committed != 0;
  auto snapshot = st.get<std::string>(6);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto item = read_item_json(*snapshot);
  if (!item) {
    return fail(db_condition(
        fmt::format("conversion error from type Text at index 6: {}", item.error().detail())));
  }
  lease.item_snapshot = std::move(*item);
  return lease;
}

Result<std::vector<EvictionLease>> list_eviction_leases(Connection& conn) {
  auto st = conn.prepare(kOldestLeases);
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<EvictionLease> leases;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return leases;
    auto lease = map_lease_row(*st);
    // One row that does not convert fails the whole call and drops the leases already read, so a
    // caller cannot take a partial list for a full one.
    if (!lease) return std::unexpected(std::move(lease.error()));
    leases.push_back(std::move(*lease));
  }
}

}  // namespace zimbrel::core::store
