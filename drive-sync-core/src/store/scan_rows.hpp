// The local scan's reads of a folder's rows: only the columns its decision compares, so that
// an unchanged entry costs no more than those. Run under the caller's lock; errors are Database.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// What the scan compares of a child row; the whole row is read only when something is done.
struct ScanRow {
  std::int64_t id = 0;
  std::string name;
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

// The children of `parent_id` named exactly (bytes compared) one of `sorted_names` (sorted,
// no repeats), in index order: by name, then by id. One range read of the folder, or none
// when the folder has more than `limit` rows, so that a large folder is not read whole.
Result<std::optional<std::vector<ScanRow>>> scan_rows_of_folder(
    Connection& conn, std::int64_t parent_id, std::span<const std::string> sorted_names,
    std::size_t limit);

// The same rows looked up by name, kRowsPerStatement names per statement; in index order
// within each statement.
Result<std::vector<ScanRow>> find_children_named(Connection& conn, std::int64_t parent_id,
                                                 std::span<const std::string> names);

}  // namespace zimbrel::core::store
