#include "store/scan_rows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "store/db_error.hpp"
#include "store/items.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kColumns =
    "SELECT id, name, kind, local_state, size, mtime, file_id, local_size, local_mtime "
    "FROM items WHERE parent_id = ?1 ";

const std::string& folder_sql() {
  static const std::string sql = fmt::format("{}ORDER BY name, id LIMIT ?2", kColumns);
  return sql;
}

const std::string& named_sql() {
  static const std::string sql = [] {
    std::vector<std::string> places;
    for (std::size_t i = 0; i < kRowsPerStatement; ++i) places.push_back(fmt::format("?{}", i + 2));
    return fmt::format("{}AND name IN ({})", kColumns, fmt::join(places, ", "));
  }();
  return sql;
}

// The current row's name when it is TEXT (no other value equals a bound name).
std::optional<std::string_view> text_name(const Statement& st) {
  if (st.storage_class(1) != StorageClass::Text) return std::nullopt;
  return st.raw_text(1);
}

// The current row as the scan compares it. A value it cannot read fails as reading the whole
// row fails, so both reads report a damaged row alike.
Result<ScanRow> read_scan_row(Connection& conn, const Statement& st, std::string_view name) {
  ScanRow row;
  auto id = st.get<std::int64_t>(0);
  if (!id) return std::unexpected(std::move(id.error()));
  row.id = *id;
  auto kind = st.get<std::int64_t>(2);
  auto state = st.get<std::int64_t>(3);
  auto size = st.get<std::int64_t>(4);
  auto mtime = st.get<std::int64_t>(5);
  auto file_id = st.get<std::optional<std::int64_t>>(6);
  auto local_size = st.get<std::optional<std::int64_t>>(7);
  auto local_mtime = st.get<std::optional<std::int64_t>>(8);
  if (!kind || !state || !size || !mtime || !file_id || !local_size || !local_mtime ||
      static_cast<std::uint64_t>(*kind) > 1 || static_cast<std::uint64_t>(*state) > 4) {
    auto whole = load_item(conn, row.id);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (!*whole) return fail(db_condition("a child row vanished while read"));
    return scan_row_of(**whole);
  }
  row.name = std::string(name);
  row.kind = static_cast<ItemKind>(*kind);
  row.local_state = static_cast<LocalState>(*state);
  row.size = *size;
  row.mtime = *mtime;
  row.file_id = *file_id;
  row.local_size = *local_size;
  row.local_mtime = *local_mtime;
  return row;
}

}  // namespace

ScanRow scan_row_of(const ItemRow& row) {
  return ScanRow{.id = row.id,
                 .name = row.name,
                 .kind = row.kind,
                 .local_state = row.local_state,
                 .size = row.size,
                 .mtime = row.mtime,
                 .file_id = row.file_id,
                 .local_size = row.local_size,
                 .local_mtime = row.local_mtime};
}

Result<std::optional<std::vector<ScanRow>>> scan_rows_of_folder(
    Connection& conn, std::int64_t parent_id, std::span<const std::string> sorted_names,
    std::size_t limit) {
  auto st = conn.prepare(folder_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  // One more than the limit tells a folder of exactly `limit` rows from a larger one.
  st->bind(1, parent_id).bind(2, static_cast<std::int64_t>(limit) + 1);
  std::vector<ScanRow> rows;
  rows.reserve(sorted_names.size());
  for (std::size_t seen = 0;; ++seen) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::vector<ScanRow>>(std::move(rows));
    if (seen == limit) return std::optional<std::vector<ScanRow>>();
    const auto name = text_name(*st);
    if (!name || !std::binary_search(sorted_names.begin(), sorted_names.end(), *name)) continue;
    auto row = read_scan_row(conn, *st, *name);
    if (!row) return std::unexpected(std::move(row.error()));
    rows.push_back(std::move(*row));
  }
}

Result<std::vector<ScanRow>> find_children_named(Connection& conn, std::int64_t parent_id,
                                                 std::span<const std::string> names) {
  std::vector<ScanRow> rows;
  rows.reserve(names.size());
  for (std::size_t at = 0; at < names.size(); at += kRowsPerStatement) {
    auto st = conn.prepare(named_sql());
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, parent_id);
    // Unused places stay NULL, which no name equals.
    for (std::size_t i = 0; i < kRowsPerStatement && at + i < names.size(); ++i) {
      st->bind(static_cast<int>(i + 2), names[at + i]);
    }
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto name = text_name(*st);
      if (!name) continue;
      auto row = read_scan_row(conn, *st, *name);
      if (!row) return std::unexpected(std::move(row.error()));
      rows.push_back(std::move(*row));
    }
  }
  return rows;
}

}  // namespace zimbrel::core::store
