/*
 * Reads and writes rows of the items table. Whole-row reads get their column list from
 * with_item_columns and are converted by map_item_row, so the column order is kept in one place.
 * Lookups of a single row turn an empty result into an empty optional, while pages run upward by
 * id and resume after the last id the caller received. The plain setters end in run_update, which
 * returns the error of a failed prepare or execute. The scan stamps are read and written apart
 * from ItemRow, which does not carry them.
 */
#include "store/items.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "store/db_error.hpp"
#include "store/run_statement.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::store {
namespace {

// A local static is built once, on the first call, even when several threads arrive together, and
// the returned reference stays valid for later calls.
const std::string& load_sql() {
  static const std::string sql = with_item_columns("SELECT {} FROM items WHERE id = ?1");
  return sql;
}
// LIMIT 1 comes without an order, so among several matches SQLite chooses which one is returned.
const std::string& find_child_sql() {
  static const std::string sql =
      with_item_columns("SELECT {} FROM items WHERE parent_id = ?1 AND name = ?2 LIMIT 1");
  return sql;
}
const std::string& find_child_of_kind_sql() {
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE parent_id = ?1 AND name = ?2 AND kind = ?3 LIMIT 1");
  return sql;
}
// kind = 1 is File. The order makes the limit keep the smallest ids, so a cut list is the same
// each time for the same rows.
constexpr std::string_view kFilesWithFileId =
    "SELECT id FROM items WHERE file_id = ?1 AND kind = 1 ORDER BY id LIMIT ?2";
const std::string& by_file_id_sql() {
  static const std::string sql =
      with_item_columns("SELECT {} FROM items WHERE file_id = ?1 AND space_id = ?2 LIMIT 1");
  return sql;
}
const std::string& by_file_id_elsewhere_sql() {
  static const std::string sql =
      with_item_columns("SELECT {} FROM items WHERE file_id = ?1 AND space_id != ?2 LIMIT 1");
  return sql;
}
// OR IGNORE: the stamp is never NULL, and a statement that cannot fail halfway needs no
// statement journal for the pages it touches.
const std::string& mark_scanned_all_sql() {
  // Each statement gets the full number of places, so a short batch uses the same text. ?1 is the
  // generation, hence the places begin at ?2: for three rows the list would be ?2, ?3, ?4.
  static const std::string sql = [] {
    std::vector<std::string> places;
    for (std::size_t i = 0; i < kRowsPerStatement; ++i) places.push_back(fmt::format("?{}", i + 2));
    return fmt::format("UPDATE OR IGNORE items SET scan_gen = ?1 WHERE id IN ({})",
                       fmt::join(places, ", "));
  }();
  return sql;
}
// Resumes after an id and not at an offset, so rows added or removed between two pages do not
// shift the ones still to come.
const std::string& children_page_sql() {
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE parent_id = ?1 AND id > ?2 ORDER BY id LIMIT ?3");
  return sql;
}
const std::string& items_page_sql() {
  static const std::string sql =
      with_item_columns("SELECT {} FROM items WHERE id > ?1 ORDER BY id LIMIT ?2");
  return sql;
}
// Picks files (kind 1) that are placeholders (local_state 0), leaving out those whose stored size
// is 0.
const std::string& placeholder_files_page_sql() {
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE kind = 1 AND local_state = 0 AND size != 0 AND id > ?1 "
      "ORDER BY id LIMIT ?2");
  return sql;
}
// States 2, 3 and 4 are the ones has_local_changes accepts, so the two must be changed together.
// An item without a node id qualifies in whatever state it is, and root folders are left out by
// the test on parent_id.
const std::string& unsynced_page_sql() {
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE space_id = ?1 AND id > ?2 AND parent_id IS NOT NULL AND "
      "(local_state IN (2, 3, 4) OR node_id IS NULL) ORDER BY id LIMIT ?3");
  return sql;
}
// Picks hydrated files used strictly before the cutoff: with a cutoff of 1000, a last_used of 999
// qualifies and 1000 does not. Pins are not looked at, so a caller that cares about them has to
// test them itself.
const std::string& dehydrate_page_sql() {
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE local_state = 1 AND kind = 1 AND last_used < ?1 AND id > ?2 "
      "ORDER BY id LIMIT ?3");
  return sql;
}

constexpr std::string_view kChildNames = "SELECT id, name FROM items WHERE parent_id = ?1";

// The new id is one above the larger of the mark in meta and the highest item id in
// eviction_leases, so an id that a lease still names is not given to another item: a mark of 40
// and a highest lease of 42 give 43. COALESCE is needed because MAX over an empty lease table is
// NULL, and SQLite's two-argument MAX returns NULL as soon as one argument is NULL. The mark is
// only read here.
constexpr std::string_view kInsertItem =
    "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, content_hash,\n"
    "version_id, local_state) VALUES (\n"
    "(SELECT MAX(value,COALESCE((SELECT MAX(item_id) FROM eviction_leases),0))+1\n"
    "FROM meta WHERE key='item_id_high_water'),\n"
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";

// Writes the server's side of a row; kind, node_id, local_state, pin and the local file columns
// are not touched.
constexpr std::string_view kSetRemote =
    "UPDATE items SET parent_id = ?2, name = ?3, size = ?4, mtime = ?5, content_hash = ?6, "
    "version_id = ?7 WHERE id = ?1";
constexpr std::string_view kSetLocalState = "UPDATE items SET local_state = ?2 WHERE id = ?1";
constexpr std::string_view kSetLocalFile =
    "UPDATE items SET file_id = ?2, local_size = ?3, local_mtime = ?4 WHERE id = ?1";
constexpr std::string_view kSetLastUsed = "UPDATE items SET last_used = ?2 WHERE id = ?1";
constexpr std::string_view kSetPin = "UPDATE items SET pin = ?2 WHERE id = ?1";
constexpr std::string_view kSetParentAndName =
    "UPDATE items SET parent_id = ?2, name = ?3 WHERE id = ?1";
constexpr std::string_view kSelectScanGen = "SELECT scan_gen FROM items WHERE id = ?1";
constexpr std::string_view kMarkScanned = "UPDATE items SET scan_gen = ?2 WHERE id = ?1";
// OR IGNORE as in mark_scanned_all_sql.
constexpr std::string_view kMarkScannedRange =
    "UPDATE OR IGNORE items SET scan_gen = ?1 WHERE id BETWEEN ?2 AND ?3";
// The shortest run of consecutive ids that mark_scanned_all stamps as a range.
constexpr std::size_t kStampRangeRows = 8;
// Unordered: the index by parent and name yields them cheaper than SQLite's sorter orders them.
constexpr std::string_view kChildStamps =
    "SELECT id, scan_gen FROM items WHERE parent_id = ?1 AND id > ?2";
constexpr std::string_view kSetNodeId = "UPDATE items SET node_id = ?2 WHERE id = ?1";

// An absent hash is stored as NULL, and a present one as a blob of its full length, the only form
// that lenient_hash reads back as a hash.
void bind_hash(Statement& st, int index, const std::optional<wire::ContentHash>& hash) {
  if (hash) {
    st.bind(index, std::span<const std::uint8_t>(*hash));
  } else {
    st.bind(index, std::nullopt);
  }
}

// step_row reports an empty result as an error. This turns that one error into an empty optional
// and passes the others on, so a caller can tell a missing row from a failed read.
Result<std::optional<ItemRow>> optional_row(Result<ItemRow> row) {
  if (row) return std::optional<ItemRow>(std::move(*row));
  if (is_no_rows(row.error())) return std::optional<ItemRow>();
  return std::unexpected(std::move(row.error()));
}

// Takes the result of prepare unchecked: the setters bind only if it succeeded and leave its error
// to be returned here. The row count from execute is dropped, so an update whose id matches
// nothing is a success too.
Result<void> run_update(Result<Statement>& st) {
  if (!st) return std::unexpected(std::move(st.error()));
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

// `sql` must hold one {} for the columns; any other brace has to be doubled. The text is parsed at
// run time, where fmt throws on a malformed format instead of failing the build.
std::string with_item_columns(std::string_view sql) {
  return fmt::format(fmt::runtime(sql), ITEM_COLUMNS);
}

// Reads only the first row, and an empty result is an error here; optional_row is what softens it.
Result<ItemRow> query_item_row(Statement& st) {
  auto row = st.step_row();
  if (!row) return std::unexpected(std::move(row.error()));
  return map_item_row(st);
}

// Steps the statement to its end. One unreadable row fails the whole call, and the rows gathered
// before it are dropped.
Result<std::vector<ItemRow>> collect_item_rows(Statement& st) {
  std::vector<ItemRow> rows;
  rows.reserve(4);
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return rows;
    auto row = map_item_row(st);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

Result<std::optional<ItemRow>> load_item(Connection& conn, std::int64_t id) {
  auto st = conn.prepare(load_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, id);
  return optional_row(query_item_row(*st));
}

// For callers to whom absence is an error: an id without a row fails with NotFound, for example
// "item 7".
Result<ItemRow> require_item(Connection& conn, std::int64_t id) {
  auto row = load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", id)));
  return std::move(**row);
}

Result<std::optional<ItemRow>> find_child(Connection& conn, std::int64_t parent_id,
                                          std::string_view name) {
  auto st = conn.prepare(find_child_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, parent_id).bind(2, name);
  return optional_row(query_item_row(*st));
}

Result<std::optional<ItemRow>> find_child_of_kind(Connection& conn, std::int64_t parent_id,
                                                  std::string_view name, ItemKind kind) {
  auto st = conn.prepare(find_child_of_kind_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, parent_id).bind(2, name).bind(3, static_cast<int>(kind));
  return optional_row(query_item_row(*st));
}

// SQLite integers are signed, so the unsigned file id goes through stored_file_id, as in the other
// lookups by file id. A new query has to convert it in the same way to find the same rows.
Result<std::optional<ItemRow>> item_by_file_id(Connection& conn, std::uint64_t file_id,
                                               const Uuid& space_id) {
  auto st = conn.prepare(by_file_id_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, stored_file_id(file_id));
  st->bind(2, space_id);
  return optional_row(query_item_row(*st));
}

Result<std::optional<ItemRow>> item_by_file_id_elsewhere(Connection& conn, std::uint64_t file_id,
                                                         const Uuid& space_id) {
  auto st = conn.prepare(by_file_id_elsewhere_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, stored_file_id(file_id));
  st->bind(2, space_id);
  return optional_row(query_item_row(*st));
}

// Counts folders as well as files and looks in every space, unlike files_with_file_id and
// item_by_file_id.
Result<bool> any_item_has_file_id(Connection& conn, std::uint64_t file_id) {
  return query_has_row(conn, "SELECT 1 FROM items WHERE file_id = ?1 LIMIT 1",
                       stored_file_id(file_id));
}

// Returns at most kMaxLinkedFiles ids, so a result of exactly that length may have been cut.
Result<std::vector<std::int64_t>> files_with_file_id(Connection& conn, std::uint64_t file_id) {
  return query_column<std::int64_t>(conn, kFilesWithFileId, stored_file_id(file_id),
                                    kMaxLinkedFiles);
}

Result<std::optional<ItemRow>> other_item_by_file_id(Connection& conn, std::uint64_t file_id,
                                                     std::int64_t item_id) {
  // A comparison yields 0 or 1 in SQLite, so rows for which local_state = 0 holds sort last. With
  // a placeholder of id 3 and a hydrated item of id 9 the answer is 9; a placeholder is returned
  // only when nothing else shares the file id.
  static const std::string sql = with_item_columns(
      "SELECT {} FROM items WHERE file_id = ?1 AND id != ?2 ORDER BY local_state = 0, id LIMIT 1");
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, stored_file_id(file_id)).bind(2, item_id);
  return optional_row(query_item_row(*st));
}

// Compares lower-cased names in code, because SQLite's built-in case folding covers ASCII only;
// the cost therefore grows with the number of children. `pass_over` lets an item ignore itself: if
// the one child is Report with id 4, REPORT is taken, but not when 4 is passed over.
Result<bool> child_name_taken(Connection& conn, std::int64_t parent_id, std::string_view name,
                              std::optional<std::int64_t> pass_over) {
  const std::string wanted = lower_case_text(name);
  auto st = conn.prepare(kChildNames);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, parent_id);
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return false;
    auto id = st->get<std::int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    if (pass_over && *id == *pass_over) continue;
    auto child = st->get<std::string>(1);
    if (!child) return std::unexpected(std::move(child.error()));
    if (lower_case_text(*child) == wanted) return true;
  }
}

// A page shorter than a positive page_size is the last one. To go on, pass the id of the last row
// received.
Result<std::vector<ItemRow>> list_children_page(Connection& conn, std::int64_t parent_id,
                                                std::int64_t after_id, std::int64_t page_size) {
  auto st = conn.prepare(children_page_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, parent_id).bind(2, after_id).bind(3, page_size);
  return collect_item_rows(*st);
}

// Covers all spaces, kinds and states, root folders included.
Result<std::vector<ItemRow>> items_page(Connection& conn, std::int64_t after_id) {
  auto st = conn.prepare(items_page_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, after_id).bind(2, kItemPageSize);
  return collect_item_rows(*st);
}

Result<std::vector<ItemRow>> placeholder_files_page(Connection& conn, std::int64_t after_id) {
  auto st = conn.prepare(placeholder_files_page_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, after_id).bind(2, kItemPageSize);
  return collect_item_rows(*st);
}

Result<std::vector<ItemRow>> unsynced_items_page(Connection& conn, const Uuid& space_id,
                                                 std::int64_t after_id, std::int64_t page_size) {
  auto st = conn.prepare(unsynced_page_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, space_id).bind(2, after_id).bind(3, page_size);
  return collect_item_rows(*st);
}

Result<std::vector<ItemRow>> dehydrate_candidates_page(Connection& conn, Micros cutoff,
                                                       std::int64_t after_id) {
  auto st = conn.prepare(dehydrate_page_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, cutoff).bind(2, after_id).bind(3, kItemPageSize);
  return collect_item_rows(*st);
}

// Columns the statement does not name, among them pin, file_id and last_used, take the defaults of
// the table.
Result<std::int64_t> insert_item(Connection& conn, const NewItem& item) {
  auto st = conn.prepare(kInsertItem);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, item.space_id);
  st->bind(2, item.node_id);
  st->bind(3, item.parent_id).bind(4, item.name).bind(5, static_cast<int>(item.kind));
  st->bind(6, item.size).bind(7, item.mtime);
  bind_hash(*st, 8, item.content_hash);
  st->bind(9, item.version_id);
  st->bind(10, static_cast<int>(item.local_state));
  auto done = st->execute();
  if (!done) return std::unexpected(std::move(done.error()));
  // Has to be read before another insert on this connection, which would replace the value.
  return sqlite3_last_insert_rowid(conn.handle());
}

// Writes all the given fields: an absent parent, hash or version becomes NULL and does not mean
// that the old value is kept.
Result<void> set_item_remote_fields(Connection& conn, std::int64_t id,
                                    std::optional<std::int64_t> parent_id, std::string_view name,
                                    std::int64_t size, std::int64_t mtime,
                                    const std::optional<wire::ContentHash>& content_hash,
                                    const std::optional<Uuid>& version_id) {
  auto st = conn.prepare(kSetRemote);
  if (st) {
    st->bind(1, id).bind(2, parent_id).bind(3, name).bind(4, size).bind(5, mtime);
    bind_hash(*st, 6, content_hash);
    st->bind(7, version_id);
  }
  return run_update(st);
}

// Does not look at the state being replaced, so which state may follow which is for the caller to
// decide.
Result<void> set_item_local_state(Connection& conn, std::int64_t id, LocalState state) {
  auto st = conn.prepare(kSetLocalState);
  if (st) st->bind(1, id).bind(2, static_cast<int>(state));
  return run_update(st);
}

// The file id is bound as given, already in its stored signed form, whereas the lookups convert it
// themselves. An absent value clears its column.
Result<void> set_item_local_file(Connection& conn, std::int64_t id,
                                 std::optional<std::int64_t> file_id,
                                 std::optional<std::int64_t> local_size,
                                 std::optional<std::int64_t> local_mtime) {
  auto st = conn.prepare(kSetLocalFile);
  if (st) st->bind(1, id).bind(2, file_id).bind(3, local_size).bind(4, local_mtime);
  return run_update(st);
}

Result<void> set_item_last_used(Connection& conn, std::int64_t id, Micros time) {
  auto st = conn.prepare(kSetLastUsed);
  if (st) st->bind(1, id).bind(2, time);
  return run_update(st);
}

// Inherit is stored as 0, which removes an explicit pin and lets the nearest pinned ancestor
// decide again.
Result<void> set_item_pin(Connection& conn, std::int64_t id, Pin pin) {
  auto st = conn.prepare(kSetPin);
  if (st) st->bind(1, id).bind(2, static_cast<std::int64_t>(pin));
  return run_update(st);
}

// Nothing is compared before the write. Whether a move would put a folder below itself is a
// question for is_same_or_ancestor, and whether the name is free one for child_name_taken.
Result<void> set_item_parent_and_name(Connection& conn, std::int64_t id, std::int64_t parent_id,
                                      std::string_view name) {
  auto st = conn.prepare(kSetParentAndName);
  if (st) st->bind(1, id).bind(2, parent_id).bind(3, name);
  return run_update(st);
}

// Rows arrive in no set order, so the smallest ids are picked here: ids 9, 4, 7, 5 with a limit of
// 2 give 4 and 5. The result is a page by id, and the next call goes on after its last id.
Result<std::vector<ChildStamp>> list_child_stamps(Connection& conn, std::int64_t parent_id,
                                                  std::int64_t after_id, std::int64_t limit) {
  auto st = conn.prepare(kChildStamps);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, parent_id).bind(2, after_id);
  // A negative limit is none, as in SQL.
  const std::size_t keep =
      limit < 0 ? std::numeric_limits<std::size_t>::max() / 4 : static_cast<std::size_t>(limit);
  const auto by_id = [](const ChildStamp& a, const ChildStamp& b) { return a.id < b.id; };
  // The `keep` smallest ids; the rest is cut off whenever twice as many have gathered.
  const auto cut = [&](std::vector<ChildStamp>& v) {
    if (v.size() <= keep) return;
    // Brings the `keep` smallest ids to the front without ordering them, in linear time on
    // average; the size test above keeps the position inside the vector.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(keep), v.end(), by_id);
    v.resize(keep);
  };
  std::vector<ChildStamp> out;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = st->get<std::int64_t>(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto stamp = st->get<std::int64_t>(1);
    if (!stamp) return std::unexpected(std::move(stamp.error()));
    out.push_back({*id, *stamp});
    // With a limit of 100 the vector is cut at 264 entries back to 100, so memory follows the
    // limit and not the size of the folder. The 64 spares small limits a cut at nearly every row.
    // Without a limit, `keep` is a quarter of the size range so that doubling it does not wrap.
    if (out.size() >= 2 * keep + 64) cut(out);
  }
  // Entries gathered since the last cut may still exceed the limit. Cutting before the sort means
  // that only the returned entries are sorted.
  cut(out);
  std::sort(out.begin(), out.end(), by_id);
  return out;
}

// Returns the rows changed, summed over the statements run; an empty list runs none and gives 0.
// Ids should come in ascending order, since runs are found only between neighbours; others are
// still stamped, through the list. A repeated id counts twice if it falls into two statements.
// When a statement fails, those before it have already taken effect, so undoing them depends on
// the caller's transaction.
Result<std::int64_t> mark_scanned_all(Connection& conn, std::span<const std::int64_t> ids,
                                      std::int64_t generation) {
  std::int64_t changed = 0;
  // ?1 is the generation in both statements; `bind` supplies the parameters that differ.
  const auto run = [&](std::string_view sql, auto&& bind) -> Result<void> {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, generation);
    bind(*st);
    auto done = st->execute();
    if (!done) return std::unexpected(std::move(done.error()));
    changed += *done;
    return {};
  };
  // Ids one apart hold no other id between them: such a run is stamped as one range, which
  // walks the table once instead of seeking every row; the rest go by list.
  std::vector<std::int64_t> single;
  for (std::size_t at = 0; at < ids.size();) {
    std::size_t end = at + 1;
    // The largest int64 is tested first because adding 1 to it would overflow, which is undefined
    // for signed integers.
    while (end < ids.size() && ids[end - 1] < std::numeric_limits<std::int64_t>::max() &&
           ids[end] == ids[end - 1] + 1) {
      ++end;
    }
    // Ids 10 to 17 are eight in a row and become BETWEEN 10 AND 17; 10 to 16 are only seven and
    // join the list.
    if (end - at >= kStampRangeRows) {
      auto done =
          run(kMarkScannedRange, [&](Statement& st) { st.bind(2, ids[at]).bind(3, ids[end - 1]); });
      if (!done) return std::unexpected(std::move(done.error()));
    } else {
      single.insert(single.end(), ids.begin() + static_cast<std::ptrdiff_t>(at),
                    ids.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // `end` is at least one past `at`, so the loop moves on each time and no position is handled
    // twice.
    at = end;
  }
  for (std::size_t at = 0; at < single.size(); at += kRowsPerStatement) {
    auto done = run(mark_scanned_all_sql(), [&](Statement& st) {
      // A short last batch leaves places unbound. SQLite reads those as NULL, which equals no id,
      // so they stamp nothing; this needs prepare to hand over a statement without old bindings.
      for (std::size_t i = 0; i < kRowsPerStatement && at + i < single.size(); ++i) {
        st.bind(static_cast<int>(i + 2), single[at + i]);
      }
    });
    if (!done) return std::unexpected(std::move(done.error()));
  }
  return changed;
}

// A missing item gives 0, which a caller cannot tell from a row stamped 0.
Result<std::int64_t> item_scan_gen(Connection& conn, std::int64_t id) {
  auto st = conn.prepare(kSelectScanGen);
  if (!st) return std::unexpected(std::move(st.error()));
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::int64_t{0};
  return st->get<std::int64_t>(0);
}

Result<void> mark_scanned(Connection& conn, std::int64_t id, std::int64_t generation) {
  auto st = conn.prepare(kMarkScanned);
  if (st) st->bind(1, id).bind(2, generation);
  return run_update(st);
}

// None is written as NULL, which makes any item but a root folder show up in unsynced_items_page
// whatever its local state.
Result<void> set_item_node_id(Connection& conn, std::int64_t id,
                              const std::optional<Uuid>& node_id) {
  auto st = conn.prepare(kSetNodeId);
  if (st) {
    st->bind(1, id);
    st->bind(2, node_id);
  }
  return run_update(st);
}

}  // namespace zimbrel::core::store
