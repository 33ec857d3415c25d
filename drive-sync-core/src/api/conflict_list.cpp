// The CoreApi's list of unresolved conflicts.
#include "api/core_api.hpp"
#include "store/conflict_log.hpp"

namespace zimbrel::core::api {
namespace {

constexpr std::int64_t kListedConflicts = 100;

}  // namespace

// An unknown connection or a closed session fails in usable_session, before the database is
// touched.
Result<std::vector<events::ConflictRow>> CoreApi::list_conflicts(const ConnectionId& id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  // Declared after `session` and so destroyed before it: the session still holds the database when
  // the lock is given up.
  store::Tx tx = (*session)->db->lock();
  auto stored = store::unresolved_conflicts(tx.connection(), kListedConflicts);
  if (!stored) return std::unexpected(stored.error());
  std::vector<events::ConflictRow> rows;
  rows.reserve(stored->size());
  // Not const, so that both paths can be moved out of `stored`, which is not read again.
  for (store::ConflictLogRow& row : *stored) {
    rows.push_back(events::ConflictRow{.id = row.id,
                                       .item_id = row.item_id,
                                       .kind = row.kind,
                                       .original_path = std::move(row.original_path),
                                       .copy_path = std::move(row.copy_path),
                                       .created_at = clamp_micros(row.created_at)});
  }
  return rows;
}

}  // namespace zimbrel::core::api
