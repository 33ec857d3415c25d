// The CoreApi's list of unresolved conflicts.
#include "api/core_api.hpp"
#include "store/statement.hpp"

namespace zimbrel::core::api {
namespace {

constexpr std::string_view kSelectUnresolved =
    "SELECT id, item_id, kind, original_path, copy_path, created_at FROM conflicts "
    "WHERE resolved = 0 ORDER BY id DESC LIMIT ?1";
constexpr std::int64_t kListedConflicts = 100;

Result<ConflictRow> map_conflict(const store::Statement& st) {
  ConflictRow row;
  auto id = st.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  row.id = *id;
  auto item = st.get<std::optional<std::int64_t>>(1);
  if (!item) return std::unexpected(item.error());
  row.item_id = *item;
  auto kind = st.get<std::int64_t>(2);
  if (!kind) return std::unexpected(kind.error());
  // A kind this build does not know fails the list rather than being shown as another.
  if (*kind < 0 || *kind > static_cast<std::int64_t>(store::ConflictKind::DeleteEdit)) {
    return fail(st.out_of_range(2));
  }
  row.kind = static_cast<store::ConflictKind>(*kind);
  auto original = st.get<std::string>(3);
  if (!original) return std::unexpected(original.error());
  row.original_path = std::move(*original);
  auto copy = st.get<std::string>(4);
  if (!copy) return std::unexpected(copy.error());
  row.copy_path = std::move(*copy);
  auto created = st.get<std::int64_t>(5);
  if (!created) return std::unexpected(created.error());
  row.created_at = clamp_micros(*created);
  return row;
}

}  // namespace

Result<std::vector<ConflictRow>> CoreApi::list_conflicts(const ConnectionId& id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  store::Tx tx = (*session)->db->lock();
  auto st = tx.prepare(kSelectUnresolved);
  if (!st) return std::unexpected(st.error());
  st->bind(1, kListedConflicts);
  std::vector<ConflictRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    auto row = map_conflict(*st);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace zimbrel::core::api
