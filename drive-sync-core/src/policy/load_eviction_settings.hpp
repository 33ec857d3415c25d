#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::policy {

// The setting "dehydrate_days": an optional single '+' and one or more digits, at most
// 4294967295; none otherwise.
std::optional<std::uint32_t> parse_dehydrate_days(std::string_view text);

// The eviction settings as stored now: "mode" (save-space only for exactly "save_space"),
// "dehydrate_days" (30 when missing or not valid) and the exclusions, compiled. No transaction of
// its own; the caller holds the lock. Errors are Database.
Result<EvictionSettings> load_eviction_settings(store::Connection& conn);

}  // namespace zimbrel::core::policy
