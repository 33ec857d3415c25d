#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace zimbrel::common {

// Earliest and latest instants the system keeps: 0000-01-01T00:00:00Z and
// 9999-12-31T23:59:59.999999Z, in microseconds since 1970.
inline constexpr std::int64_t kMinMicros = -62167219200000000;
inline constexpr std::int64_t kMaxMicros = 253402300799999999;

// The stat summary of one file, as the upload side compares and records it.
struct FileMeta {
  std::uint64_t file_id = 0;    // the inode number
  std::uint64_t allocated = 0;  // blocks x 512, saturating
  std::uint64_t size = 0;       // 0 for a folder
  std::int64_t mtime = 0;       // microseconds since 1970; 0 when the time is not valid
  bool is_dir = false;

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// Microseconds since 1970 truncated toward zero, saturating, then clamped to the years 0000 to
// 9999; 0 when the nanoseconds lie outside 0 .. 999999999.
std::int64_t micros_from_timespec(const timespec& ts);

FileMeta file_meta_from_stat(const struct stat& st);

}  // namespace zimbrel::common
