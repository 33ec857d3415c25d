/*
 * Writes the transfer_activity journal, where a null completed_at marks a transfer as unfinished
 * and a value there makes the row history. Both functions that add to the history, one by
 * inserting a finished row and one by completing unfinished ones, end in prune_transfer_history,
 * so the history is cut back in the same call. Nothing here opens a transaction, so a write and
 * its prune are one unit only inside the caller's.
 */
#include "store/transfer_activity.hpp"

#include "store/run_statement.hpp"
#include "values/text_cut.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kRefreshHeartbeats =
    "UPDATE transfer_activity SET heartbeat_at=?1 WHERE completed_at IS NULL";
// The guards turn a late sample into a no-op: a finished row keeps the NULL rate kFinishRows gave
// it, and a row with total 0 never gets a rate, because 0<0 is false.
constexpr std::string_view kWriteRate =
    "UPDATE transfer_activity SET bytes_per_second=?2,sampled_at=?3\n"
    "         WHERE id=?1 AND completed_at IS NULL AND done<total";

// ?6 fills started_at, completed_at and heartbeat_at alike, so the row is born finished and
// kCountFinished counts it at once.
constexpr std::string_view kInsertFinished =
    "INSERT INTO transfer_activity\n"
    "         (id,item_id,name,path,direction,done,total,started_at,completed_at,heartbeat_at,"
    "kind,previous_path)\n"
    "         VALUES (?1,?2,?3,?4,?5,0,0,?6,?6,?6,?7,?8)";
constexpr std::string_view kFinishRows =
    "UPDATE transfer_activity SET done=total,completed_at=?3,bytes_per_second=NULL\n"
    "        WHERE item_id=?1 AND direction=?2 AND completed_at IS NULL";
constexpr std::string_view kPruneHistory =
    "DELETE FROM transfer_activity WHERE completed_at IS NOT NULL AND id NOT IN\n"
    "        (SELECT id FROM transfer_activity WHERE completed_at IS NOT NULL\n"
    "         ORDER BY completed_at DESC,id DESC LIMIT ?1)";
// The history's usual state after a finish: one finished row too many. The full statement sorts
// every finished row in a temporary b-tree to find it; the oldest (the smallest completed_at,
// then the smallest id) comes from the completed_at index as well.
constexpr std::string_view kCountFinished =
    "SELECT count(*) FROM transfer_activity WHERE completed_at IS NOT NULL";
// With completed_at 100, 100 and 200 on ids b, a and c, the inner min gives 100 and the outer one
// gives a, the row that kPruneHistory would rank last.
constexpr std::string_view kDeleteOldestFinished =
    "DELETE FROM transfer_activity WHERE id = (SELECT min(id) FROM transfer_activity WHERE "
    "completed_at = (SELECT min(completed_at) FROM transfer_activity WHERE completed_at IS NOT "
    "NULL))";
constexpr std::string_view kDeleteUnfinishedTransfers =
    "DELETE FROM transfer_activity WHERE completed_at IS NULL";

}  // namespace

Result<void> record_finished_activity(Connection& conn, const FinishedActivity& activity) {
  std::optional<std::string_view> previous;
  if (activity.previous_path) {
    previous = cut_at_char_boundary(*activity.previous_path, kActivityPathBytes);
  }
  auto inserted = execute_statement(
      conn, kInsertFinished, new_uuid_v7().to_string(), activity.item_id, activity.name,
      cut_at_char_boundary(activity.path, kActivityPathBytes), activity.direction, activity.at,
      static_cast<std::int64_t>(activity.kind), previous);
  if (!inserted) return inserted;
  return prune_transfer_history(conn);
}

Result<void> finish_transfer_rows(Connection& conn, std::int64_t item_id, std::uint8_t direction,
                                  Micros completed_at) {
  auto done = execute_statement(conn, kFinishRows, item_id, direction, completed_at);
  if (!done) return done;
  return prune_transfer_history(conn);
}

Result<void> prune_transfer_history(Connection& conn) {
  auto finished = query_value<std::int64_t>(conn, kCountFinished);
  if (!finished) return std::unexpected(std::move(finished.error()));
  if (*finished <= kFinishedActivityKept) return {};
  // At 51 finished rows the single oldest goes. At 53, say after an item with several unfinished
  // rows was completed, the full statement drops three.
  if (*finished == kFinishedActivityKept + 1) return execute_statement(conn, kDeleteOldestFinished);
  return execute_statement(conn, kPruneHistory, kFinishedActivityKept);
}

Result<void> clear_unfinished_transfers(Connection& conn) {
  return execute_statement(conn, kDeleteUnfinishedTransfers);
}

Result<void> refresh_transfer_heartbeats(Connection& conn, Micros at) {
  return execute_statement(conn, kRefreshHeartbeats, at);
}

Result<void> write_transfer_rate(Connection& conn, std::string_view id,
                                 std::optional<std::int64_t> bytes_per_second, Micros at) {
  return execute_statement(conn, kWriteRate, id, bytes_per_second, at);
}

}  // namespace zimbrel::core::store
