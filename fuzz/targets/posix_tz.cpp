// The POSIX TZ rule of a TZif footer, at any instant.
//   input: the instant (8 bytes, seconds since 1970), then the rule
#include "localtime/posix_tz.hpp"

#include <cstdint>
#include <cstdlib>

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(posix_tz) {
  zimbrel::fuzz::InputReader in(input);
  const auto seconds = static_cast<std::int64_t>(in.u64());
  const auto offset = zimbrel::core::posix_tz_offset(in.rest_text(), seconds);
  // Offsets are at most 24:59:59 from UTC, a daylight offset one more hour on top.
  if (offset) FUZZ_CHECK(std::abs(static_cast<std::int64_t>(*offset)) <= 168 * 3600);
}
