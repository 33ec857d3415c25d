#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "policy/exclusions.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::policy {

// "dehydrate_days" when missing or not valid.
inline constexpr std::uint32_t kDefaultDehydrateDays = 30;

// An optional single '+', then one or more decimal digits up to 4294967295; nothing else.
std::optional<std::uint32_t> parse_dehydrate_days(std::string_view text);

// The connection's eviction policy: save-space mode only for the exact "mode" text
// "save_space", "dehydrate_days" (30 when missing or not valid), and the compiled exclusions.
// A bad setting text is never an error; statement errors are returned. The caller holds the
// lock; no transaction of its own.
Result<EvictionSettings> load_eviction_settings(store::Connection& conn);

}  // namespace zimbrel::core::policy
