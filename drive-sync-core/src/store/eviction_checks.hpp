#pragma once

#include <cstdint>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// True when an eviction lease of the item is open (its row exists, not committed): its content
// must be left alone for now. Below schema version 5 there are no leases, whatever tables exist.
// Runs under the caller's lock; a caller that acts on the answer does so in the same
// transaction. Errors are Database.
Result<bool> has_open_eviction_lease(Connection& conn, std::int64_t item_id);

}  // namespace zimbrel::core::store
