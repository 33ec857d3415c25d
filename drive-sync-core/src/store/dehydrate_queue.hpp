#pragma once

#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// True when a queue_dehydrate row (cancelled or not) is due at `now` (wall-clock microseconds).
// Runs under the caller's lock; errors are Database.
Result<bool> dehydrate_due(Connection& conn, Micros now);

}  // namespace zimbrel::core::store
