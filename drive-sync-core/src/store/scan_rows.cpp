#include "store/scan_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string>

#include "store/db_error.hpp"
#include "store/items.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kColumns =
    "SELECT name, id, kind, local_state, size, mtime, file_id, local_size, local_mtime "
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
  if (st.storage_class(0) != StorageClass::Text) return std::nullopt;
  return st.raw_text(0);
}

// An INTEGER column, NULL included when `nullable`: whether it holds one, and the value.
bool integer_at(const Statement& st, int column, bool nullable, std::optional<std::int64_t>& out) {
  std::int64_t value = 0;
  switch (st.raw_int64_of(column, value)) {
    case StorageClass::Integer:
      out = value;
      return true;
    case StorageClass::Null:
      out.reset();
      return nullable;
    default:
      return false;
  }
}

// The current row as the scan compares it. A value it cannot read fails as reading the whole
// row fails, so both reads report a damaged row alike.
Result<ScanRow> read_scan_row(Connection& conn, const Statement& st) {
  std::array<std::optional<std::int64_t>, 8> v;
  bool ok = true;
  for (int c = 1; c <= 8; ++c)
    ok = integer_at(st, c, c >= 6, v[static_cast<std::size_t>(c - 1)]) && ok;
  if (ok && static_cast<std::uint64_t>(*v[1]) <= 1 && static_cast<std::uint64_t>(*v[2]) <= 4) {
    return ScanRow{.id = *v[0],
                   .kind = static_cast<ItemKind>(*v[1]),
                   .local_state = static_cast<LocalState>(*v[2]),
                   .size = *v[3],
                   .mtime = *v[4],
                   .file_id = v[5],
                   .local_size = v[6],
                   .local_mtime = v[7]};
  }
  // The id is the rowid, always an INTEGER.
  auto whole = load_item(conn, st.raw_int64(1));
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole) return fail(db_condition("a child row vanished while read"));
  return scan_row_of(**whole);
}

// Fills `slot` with the current row unless an earlier (lower id) row of its name did.
Result<void> fill(Connection& conn, const Statement& st, std::optional<ScanRow>& slot) {
  if (slot) return {};
  auto row = read_scan_row(conn, st);
  if (!row) return std::unexpected(std::move(row.error()));
  slot = *row;
  return {};
}

}  // namespace

ScanRow scan_row_of(const ItemRow& row) {
  return ScanRow{.id = row.id,
                 .kind = row.kind,
                 .local_state = row.local_state,
                 .size = row.size,
                 .mtime = row.mtime,
                 .file_id = row.file_id,
                 .local_size = row.local_size,
                 .local_mtime = row.local_mtime};
}

Result<std::optional<FolderRows>> scan_rows_of_folder(
    Connection& conn, std::int64_t parent_id, std::span<const std::string_view> sorted_names,
    std::size_t limit) {
  auto st = conn.prepare(folder_sql());
  if (!st) return std::unexpected(std::move(st.error()));
  // One more than the limit tells a folder of exactly `limit` rows from a larger one.
  st->bind(1, parent_id).bind(2, static_cast<std::int64_t>(limit) + 1);
  FolderRows rows{.named = NamedRows(sorted_names.size())};
  // Rows come by name as the names are sorted (both by bytes): one pass pairs them.
  std::size_t at = 0;
  for (;; ++rows.count) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<FolderRows>(std::move(rows));
    if (rows.count == limit) return std::optional<FolderRows>();
    const auto name = text_name(*st);
    if (!name) continue;
    while (at < sorted_names.size() && sorted_names[at] < *name) ++at;
    if (at == sorted_names.size() || sorted_names[at] != *name) continue;
    if (auto filled = fill(conn, *st, rows.named[at]); !filled) {
      return std::unexpected(filled.error());
    }
  }
}

Result<NamedRows> find_children_named(Connection& conn, std::int64_t parent_id,
                                      std::span<const std::string_view> sorted_names) {
  NamedRows rows(sorted_names.size());
  for (std::size_t at = 0; at < sorted_names.size(); at += kRowsPerStatement) {
    auto st = conn.prepare(named_sql());
    if (!st) return std::unexpected(std::move(st.error()));
    st->bind(1, parent_id);
    // Unused places stay NULL, which no name equals.
    for (std::size_t i = 0; i < kRowsPerStatement && at + i < sorted_names.size(); ++i) {
      st->bind(static_cast<int>(i + 2), sorted_names[at + i]);
    }
    for (;;) {
      auto more = st->step();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto name = text_name(*st);
      if (!name) continue;
      auto it = std::lower_bound(sorted_names.begin(), sorted_names.end(), *name);
      if (it == sorted_names.end() || *it != *name) continue;
      auto& slot = rows[static_cast<std::size_t>(it - sorted_names.begin())];
      // The statement's order is not relied on here: keep the lowest id.
      auto id = st->get<std::int64_t>(1);
      if (!id) return std::unexpected(std::move(id.error()));
      if (slot && slot->id < *id) continue;
      slot.reset();
      if (auto filled = fill(conn, *st, slot); !filled) return std::unexpected(filled.error());
    }
  }
  return rows;
}

}  // namespace zimbrel::core::store
