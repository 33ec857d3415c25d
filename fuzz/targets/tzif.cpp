// A TZif file with its POSIX footer rule, through the reader's byte entry point.
//   input: the instant (8 bytes, seconds since 1970), then the file
#include "localtime/tzif.hpp"

#include <cstdint>

#include "fuzz_target.hpp"

ZIMBREL_FUZZ_TARGET(tzif) {
  zimbrel::fuzz::InputReader in(input);
  const auto seconds = static_cast<std::int64_t>(in.u64());
  zimbrel::fuzz::AllocationWatch watch;
  const std::int32_t offset = zimbrel::core::localtime::tzif_utc_offset(in.rest(), seconds);
  (void)offset;  // any 32-bit offset may be written in a file
  // Nothing is copied out of the file but the footer's short texts.
  FUZZ_CHECK(watch.largest() <= in.rest().size() + 4096);
}
