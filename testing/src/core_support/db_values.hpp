// One-value reads and statements for test checks. A failed statement fails the test with its SQL
// and the error, so that no check reads a made-up value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

// The first column of the first row; nullopt (and a test failure) when the query fails.
std::optional<std::int64_t> int_of(core::store::Connection& conn, std::string_view sql);
std::optional<std::string> text_of(core::store::Connection& conn, std::string_view sql);

// The same value for checks that compare it as it is. When the query fails the test has failed
// already; the 0 or "" returned then stands for nothing.
std::int64_t int_value(core::store::Connection& conn, std::string_view sql);
std::string text_value(core::store::Connection& conn, std::string_view sql);
// Under the database's lock, taken here.
std::int64_t int_value(core::store::StateDb& db, std::string_view sql);
std::string text_value(core::store::StateDb& db, std::string_view sql);

// Runs the statements of `sql`; a failure is a fatal failure of the test.
void exec(core::store::Connection& conn, std::string_view sql);
// Under the database's lock, taken here.
void exec(core::store::StateDb& db, std::string_view sql);

}  // namespace zimbrel::testing
