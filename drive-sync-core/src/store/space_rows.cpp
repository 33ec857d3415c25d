/*
 * Turns spaces rows into SpaceRow values and single changes into one statement each. Both
 * whole-row selects share SPACE_COLUMNS as their column list and map_space_row as their converter,
 * so that text, the Column indexes and the mapping must change together. The updates and the
 * delete succeed even when no row matches; rename_space_row alone reports whether one did.
 * list_local_spaces takes the database lock itself, while the other functions rely on the caller
 * holding it.
 */
#include "store/space_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "store/db_error.hpp"
#include "store/run_statement.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::store {
namespace {

const std::string kLoadSpace = fmt::format("SELECT {} FROM spaces WHERE id = ?1", SPACE_COLUMNS);
const std::string kSelectSpaces = fmt::format("SELECT {} FROM spaces ORDER BY id", SPACE_COLUMNS);

// The name<>?2 test keeps a row that already has the name out of the change count: renaming "Docs"
// to "Docs" changes 0 rows, so rename_space_row answers false.
constexpr std::string_view kRenameSpace = "UPDATE spaces SET name=?2 WHERE id=?1 AND name<>?2";
constexpr std::string_view kUpdateSpace =
    "UPDATE spaces SET name = ?2, permission = ?3, quota_limit = ?4, quota_used = ?5 WHERE id = ?1";

// SQL cannot bind a column name as a parameter, so set_space_column writes it into the statement;
// this list bounds what can get there.
constexpr std::array<std::string_view, 6> kSettableColumns{
    "cursor", "synced_once", "snippet_cursor", "upload_block", "removing", "root_item_id"};

// Zero-based result indexes in the order of SPACE_COLUMNS; a column inserted in only one of the
// two shifts the later reads onto wrong columns.
enum Column : int {
  kId = 0,
  kKind,
  kName,
  kPermission,
  kRootNodeId,
  kRootItemId,
  kLocalDir,
  kCursor,
  kSyncedOnce,
  kSnippetCursor,
  kQuotaLimit,
  kQuotaUsed,
  kUploadBlock,
  kRemoving,
};

// SQLite does not verify that stored text is valid UTF-8, so it is checked here before it enters a
// SpaceRow.
Result<std::string> get_utf8(const Statement& st, int column) {
  auto text = st.get<std::string>(column);
  if (!text) return text;
  if (!wire::is_valid_utf8(*text)) {
    return fail(db_condition(fmt::format("invalid UTF-8 text at index {}", column)));
  }
  return text;
}

}  // namespace

Result<SpaceRow> map_space_row(const Statement& st) {
  std::optional<CoreError> error;
  // Moves a column's value into `out`; keeps the error and answers false when it failed.
  auto read = [&error](auto& out, auto value) {
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    out = std::move(*value);
    return true;
  };

  SpaceRow row;
  std::int64_t kind = 0;
  if (!read(kind, st.get<std::int64_t>(kKind)) || !read(row.id, st.get<Uuid>(kId))) {
    // `read` fills `error` before it answers false, so the dereference is valid here and after the
    // chain below.
    return fail(std::move(*error));
  }
  // The unsigned cast folds both bounds into one test: -1 becomes 18446744073709551615, which is
  // above 2 and is refused just as 3 is.
  if (static_cast<std::uint64_t>(kind) > 2) return fail(st.out_of_range(kKind));
  row.kind = static_cast<wire::SpaceKind>(kind);

  std::int64_t permission = 0;
  std::int64_t upload_block = 0;
  // The chain stops at the first false, so `error` keeps the first failure. A NULL quota_limit or
  // root_item_id is a value here, not a failure.
  const bool ok = read(row.name, get_utf8(st, kName)) &&
                  read(permission, st.get<std::int64_t>(kPermission)) &&
                  read(row.root_node_id, st.get<Uuid>(kRootNodeId)) &&
                  read(row.root_item_id, st.get<std::optional<std::int64_t>>(kRootItemId)) &&
                  read(row.local_dir, get_utf8(st, kLocalDir)) &&
                  read(row.cursor, st.get<std::int64_t>(kCursor)) &&
                  read(row.synced_once, st.get<bool>(kSyncedOnce)) &&
                  read(row.snippet_cursor, st.get<std::int64_t>(kSnippetCursor)) &&
                  read(row.quota_limit, st.get<std::optional<std::int64_t>>(kQuotaLimit)) &&
                  read(row.quota_used, st.get<std::int64_t>(kQuotaUsed)) &&
                  read(upload_block, st.get<std::int64_t>(kUploadBlock)) &&
                  read(row.removing, st.get<bool>(kRemoving));
  if (!ok) return fail(std::move(*error));
  // Two different rules on purpose: these are set only to exactly 1.
  row.permission = permission == 1 ? wire::Permission::Write : wire::Permission::Read;
  row.upload_block = upload_block == 1;
  return row;
}

Result<std::optional<SpaceRow>> load_space(Connection& conn, const Uuid& id) {
  auto st = conn.prepare(kLoadSpace);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id);
  auto has_row = st->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<SpaceRow>();
  auto row = map_space_row(*st);
  if (!row) return fail(std::move(row.error()));
  return std::optional<SpaceRow>(std::move(*row));
}

Result<std::vector<SpaceRow>> select_spaces(Connection& conn) {
  auto st = conn.prepare(kSelectSpaces);
  if (!st) return fail(std::move(st.error()));
  std::vector<SpaceRow> rows;
  rows.reserve(4);
  for (;;) {
    auto has_row = st->step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return rows;
    auto row = map_space_row(*st);
    if (!row) return fail(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

// The value is not range-checked, and being an integer it cannot put root_item_id back to NULL.
Result<void> set_space_column(Connection& conn, std::string_view column, const Uuid& id,
                              std::int64_t value) {
  if (std::find(kSettableColumns.begin(), kSettableColumns.end(), column) ==
      kSettableColumns.end()) {
    return fail(db_condition("not a settable spaces column"));
  }
  auto st = conn.prepare(fmt::format("UPDATE spaces SET {} = ?2 WHERE id = ?1", column));
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id).bind(2, value);
  auto done = st->execute();
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<void> fetch_space_again(Connection& conn, const Uuid& id) {
  return set_space_column(conn, "synced_once", id, 0);
}

// Stores the permission as its enum number, which map_space_row reads back as Write only when it
// is 1.
Result<void> update_space_row(Connection& conn, const Uuid& id, std::string_view name,
                              wire::Permission permission, std::optional<std::int64_t> quota_limit,
                              std::int64_t quota_used) {
  auto st = conn.prepare(kUpdateSpace);
  if (!st) return fail(std::move(st.error()));
  st->bind(1, id)
      .bind(2, name)
      .bind(3, static_cast<std::int64_t>(permission))
      .bind(4, quota_limit)
      .bind(5, quota_used);
  auto done = st->execute();
  if (!done) return fail(std::move(done.error()));
  return {};
}

Result<bool> rename_space_row(Connection& conn, const Uuid& id, std::string_view name) {
  auto changed = run_statement(conn, kRenameSpace, id, name);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return *changed > 0;
}

Result<void> insert_space_row(Connection& conn, const NewSpace& space) {
  // root_item_id is a literal NULL without a parameter, so the numbers after it lag the column
  // positions by one: local_dir is the seventh column but ?6.
  return execute_statement(
      conn,
      "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir, "
      "quota_limit, quota_used) VALUES (?1, ?2, ?3, ?4, ?5, NULL, ?6, ?7, ?8)",
      space.id, static_cast<std::int64_t>(space.kind), space.name,
      static_cast<std::int64_t>(space.permission), space.root_node_id, space.local_dir,
      space.quota_limit, space.quota_used);
}

Result<void> delete_space_row(Connection& conn, const Uuid& id) {
  return execute_statement(conn, "DELETE FROM spaces WHERE id = ?1", id);
}

// The statement inside select_spaces is gone before `tx` unlocks. The mutex is not recursive, so a
// caller already holding a Tx of this database must call select_spaces instead.
Result<std::vector<SpaceRow>> list_local_spaces(StateDb& db) {
  Tx tx = db.lock();
  return select_spaces(tx.connection());
}

}  // namespace zimbrel::core::store
