// One-value reads for test checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/connection.hpp"

namespace zimbrel::testing {

// The first column of the first row; nullopt (and a test failure) when the query fails.
std::optional<std::int64_t> int_of(core::store::Connection& conn, std::string_view sql);
std::optional<std::string> text_of(core::store::Connection& conn, std::string_view sql);

}  // namespace zimbrel::testing
