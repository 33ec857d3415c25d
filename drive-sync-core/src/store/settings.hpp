#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Runs `sql`, a query with one parameter, with `key` bound as text and gives the first column of
// its first row: nothing when there is no row. A value that is not TEXT fails with the Database
// error of a wrong column type. The caller holds the connection's lock.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view sql,
                                                std::string_view key);

// The value of `key` in the settings table, or in the meta table, as above.
Result<std::optional<std::string>> read_setting(Connection& conn, std::string_view key);
Result<std::optional<std::string>> read_meta(Connection& conn, std::string_view key);
// Whether the settings table has a row for `key`, whatever its value. The caller holds the lock.
Result<bool> has_setting_row(Connection& conn, std::string_view key);

// The two writers of the key-value tables: insert or replace, both bound as text. The caller
// holds the connection's lock (and, for several writes, an open transaction).
Result<void> set_meta(Connection& conn, std::string_view key, std::string_view value);
Result<void> set_setting(Connection& conn, std::string_view key, std::string_view value);
// Removes the setting's row; a missing row is no error. The caller holds the lock.
Result<void> delete_setting(Connection& conn, std::string_view key);

// Reads the meta value of `key` as a decimal signed 64-bit number (an optional '+' or '-', then
// digits only) and stores that value plus one as decimal text; 1 when there is no row or no
// valid number; the largest value stays as it is.
// Gives the stored value. The caller holds the connection's lock.
Result<std::int64_t> bump_meta_counter(Connection& conn, std::string_view key);

}  // namespace zimbrel::core::store
