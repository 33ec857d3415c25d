/*
 * Turns a stat result into the FileMeta summary, with out-of-range sizes and times saturated,
 * clamped or set to 0 rather than reported as errors. file_meta_from_stat fills the fields and
 * leaves the modification time to micros_from_timespec.
 */
#include "chunking/file_meta.hpp"

#include <algorithm>
#include <limits>

namespace zimbrel::common {

std::int64_t micros_from_timespec(const timespec& ts) {
  if (ts.tv_nsec < 0 || ts.tv_nsec > 999'999'999) return 0;
  const std::int64_t sec = ts.tv_sec;
  const std::int64_t nsec = ts.tv_nsec;
  std::int64_t micros = 0;
  if (sec >= 0) {
    if (__builtin_mul_overflow(sec, std::int64_t{1'000'000}, &micros) ||
        __builtin_add_overflow(micros, nsec / 1000, &micros)) {
      micros = std::numeric_limits<std::int64_t>::max();
    }
  } else {
    // {sec, nsec} is sec + nsec/1e9 seconds; truncate its distance before 1970, then negate.
    const std::int64_t whole = -(sec + 1);  // full seconds before the last partial one
    // Lies in 1 .. 1000000000. For {-2, 250000000}, which is -1.75 s, whole is 1 and this is
    // 750000000, so distance is 1750000 and micros -1750000. Adding 1 to sec before negating keeps
    // its smallest value from overflowing.
    const std::int64_t frac_ns = 1'000'000'000 - nsec;
    std::int64_t distance = 0;
    if (__builtin_mul_overflow(whole, std::int64_t{1'000'000}, &distance) ||
        __builtin_add_overflow(distance, frac_ns / 1000, &distance)) {
      distance = std::numeric_limits<std::int64_t>::max();
    }
    micros = -distance;
  }
  return std::clamp(micros, kMinMicros, kMaxMicros);
}

FileMeta file_meta_from_stat(const struct stat& st) {
  FileMeta meta;
  meta.file_id = st.st_ino;
  std::uint64_t allocated = 0;
  // A zero or negative block count leaves allocated at 0, so no negative count reaches the
  // unsigned cast.
  if (st.st_blocks > 0 && __builtin_mul_overflow(static_cast<std::uint64_t>(st.st_blocks),
                                                 std::uint64_t{512}, &allocated)) {
    allocated = std::numeric_limits<std::uint64_t>::max();
  }
  meta.allocated = allocated;
  meta.is_dir = S_ISDIR(st.st_mode);
  meta.size = meta.is_dir || st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  meta.mtime = micros_from_timespec(st.st_mtim);
  return meta;
}

}  // namespace zimbrel::common
