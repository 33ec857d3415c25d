#pragma once

#include <cstdint>

namespace zimbrel::core::test_instants {

// 2077-01-01 and 2077-07-01, 00:00 UTC: winter and summer, past every transition a zone file lists.
inline constexpr std::int64_t kJan2077 = 3377894400;
inline constexpr std::int64_t kJul2077 = 3393532800;

}  // namespace zimbrel::core::test_instants
