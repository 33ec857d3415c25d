// The POSIX TZ rule of a TZif footer, at any instant.
//   input: the instant (8 bytes, seconds since 1970), then the rule
#include "localtime/posix_tz.hpp"

#include <cstdint>
#include <cstdlib>

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(posix_tz) {
  zimbrel::fuzz::InputReader in(input);
  const auto seconds = static_cast<std::int64_t>(in.u64());
  const auto offset = zimbrel::core::localtime::posix_tz_offset(in.rest_text(), seconds);
  // An offset is at most 167:59:59 from UTC; a daylight time without its own offset is one
  // hour more than its standard time.
  if (offset) FUZZ_CHECK(std::abs(static_cast<std::int64_t>(*offset)) <= 169 * 3600);
}
