/*
 * Keeps a bounded history of conflict copies: an insert is followed by a prune of the oldest ids
 * in the same call, and the queries either find the newest copy for one item and path or list
 * unresolved entries. Paths pass through utf8_lossy both when stored and when looked up, so the
 * two sides compare in the same form. Listing is strict: one row that cannot be mapped fails the
 * whole read.
 */
#include "store/conflict_log.hpp"

#include <sqlite3.h>

#include "values/unicode_text.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kSelectUnresolved =
    "SELECT id, item_id, kind, original_path, copy_path, created_at FROM conflicts "
    "WHERE resolved = 0 ORDER BY id DESC LIMIT ?1";

// Reads columns by position, so the indexes here must follow the column order of
// kSelectUnresolved.
Result<ConflictLogRow> map_conflict(const Statement& st) {
  ConflictLogRow row;
  auto id = st.get<std::int64_t>(0);
  if (!id) return std::unexpected(id.error());
  row.id = *id;
  auto item = st.get<std::optional<std::int64_t>>(1);
  if (!item) return std::unexpected(item.error());
  row.item_id = *item;
  auto kind = st.get<std::int64_t>(2);
  if (!kind) return std::unexpected(kind.error());
  // Checked before the cast, so the enum never holds an unnamed value: 0 to 2 pass, -1 and 3 fail.
  // An enumerator added after DeleteEdit must become the new upper bound.
  if (*kind < 0 || *kind > static_cast<std::int64_t>(ConflictKind::DeleteEdit)) {
    return fail(st.out_of_range(2));
  }
  row.kind = static_cast<ConflictKind>(*kind);
  auto original = st.get<std::string>(3);
  if (!original) return std::unexpected(original.error());
  row.original_path = std::move(*original);
  auto copy = st.get<std::string>(4);
  if (!copy) return std::unexpected(copy.error());
  row.copy_path = std::move(*copy);
  auto created = st.get<std::int64_t>(5);
  if (!created) return std::unexpected(created.error());
  row.created_at = *created;
  return row;
}

constexpr std::string_view kInsertConflict =
    "INSERT INTO conflicts (item_id, kind, original_path, copy_path, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kPruneConflicts =
    "DELETE FROM conflicts WHERE id <= (SELECT max(id) FROM conflicts) - 1000";
// The SQL above spells the number out, so this stops the build when the constant changes and the
// text does not.
static_assert(kConflictsKept == 1000);
constexpr std::string_view kNewestCopy =
    "SELECT copy_path FROM conflicts WHERE item_id = ?1 AND original_path = ?2 ORDER BY id DESC "
    "LIMIT 1";

}  // namespace

Result<std::int64_t> log_conflict(Connection& conn, std::optional<std::int64_t> item_id,
                                  ConflictKind kind, const std::filesystem::path& original_path,
                                  const std::filesystem::path& copy_path, Micros created_at) {
  {
    auto st = conn.prepare(kInsertConflict);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, item_id)
        .bind(2, static_cast<std::int64_t>(kind))
        .bind(3, utf8_lossy(original_path.native()))
        .bind(4, utf8_lossy(copy_path.native()))
        .bind(5, created_at);
    if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  }
  // Taken right after the insert, as a later insert on this connection would replace the value.
  // The prune only deletes, so it leaves it alone.
  const std::int64_t id = sqlite3_last_insert_rowid(conn.handle());
  auto prune = conn.prepare(kPruneConflicts);
  if (!prune) return std::unexpected(std::move(prune.error()));
  if (auto done = prune->execute(); !done) return std::unexpected(std::move(done.error()));
  return id;
}

Result<std::optional<std::filesystem::path>> newest_conflict_copy(
    Connection& conn, std::int64_t item_id, const std::filesystem::path& original_path) {
  auto st = conn.prepare(kNewestCopy);
  if (!st) return std::unexpected(std::move(st.error()));
  // Must be the same conversion as in log_conflict: a path with bytes that are not UTF-8 was
  // stored with U+FFFD and would not match in its raw form.
  st->bind(1, item_id).bind(2, utf8_lossy(original_path.native()));
  auto found = st->step();
  if (!found) return std::unexpected(std::move(found.error()));
  // No matching row is a success holding an empty optional, not an error.
  if (!*found) return std::optional<std::filesystem::path>();
  return std::optional<std::filesystem::path>(std::string(st->raw_text(0)));
}

Result<std::vector<ConflictLogRow>> unresolved_conflicts(Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(kSelectUnresolved);
  if (!st) return std::unexpected(st.error());
  st->bind(1, limit);
  std::vector<ConflictLogRow> rows;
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

}  // namespace zimbrel::core::store
