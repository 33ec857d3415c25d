#pragma once

#include <string_view>

#include "values/core_error.hpp"

struct sqlite3;

namespace zimbrel::core::store {

// The oldest SQLite this program runs on: RETURNING needs 3.35.
inline constexpr int kMinSqliteVersion = 3035000;

// The error of a failed SQLite call that returned `rc` on `db` (which may be null when opening
// failed before a handle existed): primary and extended code with SQLite's message.
CoreError sqlite_error(sqlite3* db, int rc);

// The access layer's own conditions (result code 0).
CoreError db_condition(std::string_view message);
// A statement that had to yield a row yielded none.
CoreError no_rows_error();
bool is_no_rows(const CoreError& e);

// Fails with a Database error when `version_number` (as sqlite3_libversion_number() gives it) is
// older than kMinSqliteVersion.
Result<void> check_sqlite_version(int version_number);

}  // namespace zimbrel::core::store
