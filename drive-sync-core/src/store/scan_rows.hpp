// The local scan's reads of a folder's rows: only the columns its decision compares, so that
// an unchanged entry costs no more than those. Run under the caller's lock; errors are Database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// What the scan compares of a child row; the whole row is read only when something is done.
struct ScanRow {
  std::int64_t id = 0;
  ItemKind kind = ItemKind::Folder;
  LocalState local_state = LocalState::Placeholder;
  std::int64_t size = 0;   // server size
  std::int64_t mtime = 0;  // server modification time
  std::optional<std::int64_t> file_id;
  std::optional<std::int64_t> local_size;
  std::optional<std::int64_t> local_mtime;

  friend bool operator==(const ScanRow&, const ScanRow&) = default;
};

ScanRow scan_row_of(const ItemRow& row);

// For each of `sorted_names` (sorted by bytes, no repeats), the child of `parent_id` that
// find_child gives for it: of several under one name the lowest id; none when there is none.
using NamedRows = std::vector<std::optional<ScanRow>>;

// A folder's rows as one range read saw them: the named ones, and how many it has in all.
struct FolderRows {
  NamedRows named;
  std::size_t count = 0;
};

// With one range read of the folder's rows, or none when the folder has more than `limit`
// rows, so that a large folder is not read whole for a few names.
Result<std::optional<FolderRows>> scan_rows_of_folder(
    Connection& conn, std::int64_t parent_id, std::span<const std::string_view> sorted_names,
    std::size_t limit);

// With lookups by name, kRowsPerStatement names per statement.
Result<NamedRows> find_children_named(Connection& conn, std::int64_t parent_id,
                                      std::span<const std::string_view> sorted_names);

}  // namespace zimbrel::core::store
