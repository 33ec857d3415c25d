#pragma once

#include <cstdint>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Whether the database's user_version is `since` or above, for a statement that differs by
// schema; `since` is at most kSchemaVersion. Once it saw kSchemaVersion or above the connection
// reads it no more: the version only grows (a build refuses a newer schema, and migrations only
// go up). Under the caller's lock; errors are Database.
Result<bool> schema_at_least(Connection& conn, std::int64_t since);

}  // namespace zimbrel::core::store
