#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db_values.hpp"
#include "store/connection.hpp"

namespace zimbrel::core::store::testing {

// Runs the sqlite3 command-line shell on `db` with `sql` as its input and returns what it
// printed; a failing shell fails the test. The shell is an independent writer and reader of
// the files this code makes.
std::string sqlite3_shell(const std::filesystem::path& db, std::string_view sql);

// Builds a database at `version` with the shell, from the first `version` migration steps
// exactly as they ship, then runs `extra_sql`.
void build_fixture(const std::filesystem::path& db, int version, std::string_view extra_sql = {});

// The schema version as the shell reads it.
std::int64_t shell_user_version(const std::filesystem::path& db);

// A connection of the layer's own, without the settings of a state database.
Connection open_plain(const std::filesystem::path& db);

using zimbrel::testing::int_of;
using zimbrel::testing::text_of;

}  // namespace zimbrel::core::store::testing
