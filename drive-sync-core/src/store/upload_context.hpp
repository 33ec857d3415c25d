#pragma once

#include <cstdint>

#include "store/core_error.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::store {

// Sets an Uploading item back to Dirty, on every path on which a content upload ends without
// its commit; a missing item or another state is left alone. Takes the StateDb lock for its
// statements. Errors are Database.
Result<void> revert_uploading_state(StateDb& db, std::int64_t item_id);

}  // namespace zimbrel::core::store
