#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::policy {

// The setting "exclusions.max_size": an optional '+' and one or more decimal digits, nothing
// else. Any other text, also an overflow of 64 bits, means no limit.
std::optional<std::uint64_t> parse_max_size(std::string_view text);

// The user's exclusions as stored: "exclusions.max_size" and the `exclusions` rows in id order,
// kind 1 as patterns and every other kind as folders. Errors are the statements' Database
// errors. The caller holds the lock (and decides about the transaction).
Result<ExclusionSet> load_exclusions(store::Connection& conn);

}  // namespace zimbrel::core::policy
