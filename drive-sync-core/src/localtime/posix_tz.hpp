// The POSIX TZ rule of a TZif footer, such as "CET-1CEST,M3.5.0,M10.5.0/3".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zimbrel::core::localtime {

// The UTC offset in seconds east at `seconds` since 1970 under `rule`; none when the rule is
// invalid or uses a form not understood here (only Mm.w.d dates: Jn and n are refused).
// A daylight name without an offset means one hour ahead of standard time; a rule without
// start and end dates never applies daylight time.
std::optional<std::int32_t> posix_tz_offset(std::string_view rule, std::int64_t seconds);

}  // namespace zimbrel::core::localtime
