#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {

// The counting statements of the status, engine-side and read-side alike. They run under the
// caller's lock; errors are Database.

// Rows of items.
Result<std::uint64_t> count_items(Connection& conn);

// The last_error of a queue row that failed 5 times or more: an upload row before a download
// row, within one table the first in table order; none when no row qualifies.
Result<std::optional<std::string>> first_failed_error(Connection& conn);

// The last_error of a queue row that failed and waits for its retry after `now`, however often it
// failed: an upload row before a download row; none when no row qualifies.
Result<std::optional<std::string>> waiting_failed_error(Connection& conn, Micros now);

// True when meta holds a `revoked` row, whatever its value.
Result<bool> connection_revoked(Connection& conn);

// True when an uncommitted eviction lease has an unknown outcome.
Result<bool> eviction_outcome_unknown(Connection& conn);

}  // namespace zimbrel::core::store
