// The mode a file had when it was freed. A placeholder is 000 whatever the user gave the file, so
// without this the content that comes back would get the mode of a new file: what the user made
// private would open to others.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Keeps `mode` (its permission bits) as the item's freed mode, over any earlier one. The caller
// holds the lock; errors are Database.
Result<void> record_freed_mode(Connection& conn, std::int64_t item_id, mode_t mode);

// The item's freed mode, which this forgets: its content is back. None when it was not freed
// with one since. The caller holds the lock; errors are Database. The row also goes with the
// item.
Result<std::optional<mode_t>> take_freed_mode(Connection& conn, std::int64_t item_id);

}  // namespace zimbrel::core::store
