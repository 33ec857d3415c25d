/*
 * Stores, reads and moves the staged edit of an item, and lays it over an Item that has local
 * changes. An edit may enter through put_staged without a hash; set_staged_content_hash fills it
 * in later, provided the row still names the same file. apply_staged_edit then reads the row
 * through load_staged, after checking that the schema has the hash column. Updates and deletes
 * that match no row still succeed, so callers learn nothing from them about whether a row existed.
 */
#include "store/staged.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <memory>

#include "store/db_error.hpp"
#include "store/schema_version.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kLoad =
    "SELECT item_id, file, size, mtime, base_version, shell_has, content_hash FROM staged WHERE "
    "item_id = ?1";
constexpr std::string_view kPut =
    "INSERT OR REPLACE INTO staged (item_id, file, size, mtime, base_version, shell_has, "
    "content_hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kSetHash =
    "UPDATE staged SET content_hash = ?3 WHERE item_id = ?1 AND file = ?2 AND content_hash IS "
    "NULL";
constexpr std::string_view kDeleteStaged = "DELETE FROM staged WHERE item_id = ?1";
// The two resets belong to the move: the base version described the old item, and for the new one
// only the staged file holds the content.
constexpr std::string_view kMove =
    "UPDATE staged SET item_id = ?2, shell_has = 0, base_version = NULL WHERE item_id = ?1";

// The first schema version whose staged table has content_hash.
constexpr std::int64_t kStagedHashVersion = 6;

// Binds `a` as ?1 and `b` as ?2. The number of changed rows is not looked at, so moving from an
// item without a staged edit does nothing and succeeds.
Result<void> run(Connection& conn, std::string_view sql, std::int64_t a, std::int64_t b) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, a).bind(2, b);
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

// Reads by position, so each statement passed in must select the seven columns in the order of
// kLoad. A negative size is kept as stored; apply_staged_edit raises it to 0.
Result<StagedRow> read_staged_row(const Statement& st) {
  auto item_id = st.get<std::int64_t>(0);
  if (!item_id) return std::unexpected(std::move(item_id.error()));
  auto file = st.get<std::string>(1);
  if (!file) return std::unexpected(std::move(file.error()));
  auto size = st.get<std::int64_t>(2);
  if (!size) return std::unexpected(std::move(size.error()));
  auto mtime = st.get<std::int64_t>(3);
  if (!mtime) return std::unexpected(std::move(mtime.error()));
  auto base = st.get<std::optional<Uuid>>(4);
  if (!base) return std::unexpected(std::move(base.error()));
  auto shell_has = st.get<std::int64_t>(5);
  if (!shell_has) return std::unexpected(std::move(shell_has.error()));
  auto hash = st.get<std::optional<Blob>>(6);
  if (!hash) return std::unexpected(std::move(hash.error()));
  StagedRow row{
      .item_id = *item_id,
      .file = std::move(*file),
      .size = *size,
      .mtime = *mtime,
      .shell_has = *shell_has != 0,
  };
  row.base_version = *base;
  // The length must match before the copy, because the target array has a fixed size: a 40-byte
  // blob would write past its end, a 20-byte one would leave zeros that look like part of a hash.
  if (*hash && (*hash)->size() == wire::ContentHash{}.size()) {
    wire::ContentHash h{};
    std::copy((*hash)->begin(), (*hash)->end(), h.begin());
    row.content_hash = h;
  }
  return row;
}

Result<std::optional<StagedRow>> load_staged(Connection& conn, std::int64_t item_id) {
  auto st = conn.prepare(kLoad);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<StagedRow>();
  auto staged = read_staged_row(*st);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return std::optional<StagedRow>(std::move(*staged));
}

// Replaces the whole row, so a hash stored for an earlier edit does not survive unless `row`
// carries it.
Result<void> put_staged(Connection& conn, const StagedRow& row) {
  auto st = conn.prepare(kPut);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, row.item_id).bind(2, row.file).bind(3, row.size).bind(4, row.mtime);
  st->bind(5, row.base_version).bind(6, row.shell_has ? 1 : 0);
  if (row.content_hash) {
    st->bind(7, std::span<const std::uint8_t>(*row.content_hash));
  } else {
    // NULL marks the row as unhashed: staged_rows_without_hash selects on it, and kSetHash writes
    // only over it.
    st->bind(7, std::nullopt);
  }
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> set_staged_content_hash(Connection& conn, std::int64_t item_id,
                                     const std::string& file, const wire::ContentHash& hash) {
  // Runs rarely (once per hashed staged file), so it is prepared afresh and kept out of the
  // cache.
  sqlite3* db = conn.handle();
  sqlite3_stmt* raw = nullptr;
  int rc =
      sqlite3_prepare_v2(db, kSetHash.data(), static_cast<int>(kSetHash.size()), &raw, nullptr);
  // Takes ownership before `rc` is checked, so each return below finalizes the statement;
  // finalizing a null one is a harmless no-op.
  std::unique_ptr<sqlite3_stmt, Finalize> st(raw);
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  rc = sqlite3_bind_int64(st.get(), 1, item_id);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text64(st.get(), 2, file.c_str(), file.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_blob64(st.get(), 3, hash.data(), hash.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  rc = sqlite3_step(st.get());
  // An UPDATE yields no rows, so SQLITE_DONE is the one good answer. It also comes when nothing
  // matched, for instance because a newer file was staged meanwhile.
  if (rc != SQLITE_DONE) return fail(sqlite_error(db, rc));
  return {};
}

Result<void> delete_staged(Connection& conn, std::int64_t item_id) {
  auto st = conn.prepare(kDeleteStaged);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item_id);
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Result<void> move_staged_edit(Connection& conn, std::int64_t from_item, std::int64_t to_item) {
  return run(conn, kMove, from_item, to_item);
}

Result<void> apply_staged_edit(Connection& conn, Item& item) {
  if (!has_local_changes(item.local_state)) return {};
  auto with_hash = schema_at_least(conn, kStagedHashVersion);
  if (!with_hash) return std::unexpected(std::move(with_hash.error()));
  // This must come before load_staged: kLoad names content_hash, a column older schemas lack, so
  // preparing it there would fail.
  if (!*with_hash) {
    item.content_hash.reset();
    return {};
  }
  auto staged = load_staged(conn, item.id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (!*staged) return {};
  // Raised to 0 before the cast, since -1 would otherwise show as 18446744073709551615 bytes.
  item.size = static_cast<std::uint64_t>(std::max<std::int64_t>((*staged)->size, 0));
  item.modified_at = clamp_micros((*staged)->mtime);
  // Assigned even when none, so that the server's hash is not shown beside the staged size and
  // time.
  item.content_hash = (*staged)->content_hash;
  return {};
}

}  // namespace zimbrel::core::store
