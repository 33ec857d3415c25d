#pragma once

#include <cstdint>
#include <optional>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// The folder-selection generations in `settings`: "exclusions.folder_generation" is raised by
// every change of the excluded folders, "exclusions.folder_generation_applied" names the one
// whose effects were last applied. The caller holds the lock; errors are Database.

// "exclusions.folder_generation"; 0 when missing or not a decimal number.
Result<std::int64_t> folder_generation(Connection& conn);
// "exclusions.folder_generation_applied"; none when missing, empty or not a decimal number.
Result<std::optional<std::int64_t>> folder_generation_applied(Connection& conn);

struct DehydrateRowState {
  std::int64_t generation = 0;
  bool cancelled = false;
};
// The item's queue_dehydrate row; none without one.
Result<std::optional<DehydrateRowState>> dehydrate_row_state(Connection& conn,
                                                             std::int64_t item_id);

// Calls off a freeing of the item for `generation`: the item's queue_dehydrate row is written
// (or rewritten) as cancelled for that generation.
Result<void> cancel_dehydrate(Connection& conn, std::int64_t item_id, std::int64_t generation);

}  // namespace zimbrel::core::store
