#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// These take the connection itself, not the StateDb: they run while opening, before the
// connection is shared.

// The database's user_version. A negative one is InvalidInput "negative schema version".
Result<std::int64_t> read_schema_version(Connection& conn);

// Brings the database to kSchemaVersion, one committed step at a time; a database above it is
// refused (InvalidInput) and left alone. After a failure the database stays at the last step
// that committed, usable, and the next call resumes from there. The caller uses `conn` alone.
Result<void> migrate_state_db(Connection& conn);

// The runner behind migrate_state_db over any list of steps: steps[n - 1] brings version n - 1
// to n, and steps.size() is the newest version.
Result<void> run_migrations(Connection& conn, std::span<const std::string_view> steps);

}  // namespace zimbrel::core::store
