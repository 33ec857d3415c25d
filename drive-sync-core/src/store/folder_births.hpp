// The birth time of a folder's entry, kept with the inode it was read with. An inode alone does
// not tell a folder moved from a new folder made after the user deleted the old one: the file
// system soon gives the freed inode to the next folder made.
#pragma once

#include <cstdint>
#include <optional>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Keeps `birth` as the birth time of the item's entry of inode `file_id` (stored form), over any
// earlier one; nothing is written when that is kept already, nothing done when either is
// unknown. The caller holds the lock; errors are Database. The row goes with the item.
Result<void> record_folder_birth(Connection& conn, std::int64_t item_id,
                                 std::optional<std::int64_t> file_id,
                                 std::optional<std::int64_t> birth);

// The birth time recorded for the item's entry of inode `file_id`; none when none was recorded
// with that inode (one recorded with another belongs to an entry gone since). The caller holds
// the lock; errors are Database.
Result<std::optional<std::int64_t>> folder_birth(Connection& conn, std::int64_t item_id,
                                                 std::int64_t file_id);

}  // namespace zimbrel::core::store
