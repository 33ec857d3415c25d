/*
 * Finds the offset in force at one instant directly in the file's bytes, without building tables.
 * From version 2 on, the first header serves only to skip the block of 32-bit times and reach the
 * second header, whose times have 64 bits. The block is checked against the file size before
 * anything in it is read. A binary search then finds the last transition, and past the table
 * posix_tz_offset is tried on the footer first.
 */
#include "localtime/tzif.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>

#include "localtime/posix_tz.hpp"
#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::localtime {
namespace {

constexpr std::uint64_t kHeaderBytes = 44;

// read_counts fills these by position, so their order must stay that of the header.
struct Counts {
  // All 32-bit on disk; sizes built from them are computed in 64 bits.
  std::uint64_t isutcnt = 0;
  std::uint64_t isstdcnt = 0;
  std::uint64_t leapcnt = 0;
  std::uint64_t timecnt = 0;
  std::uint64_t typecnt = 0;
  std::uint64_t charcnt = 0;

  // The data block after the header: times, type indices, types, names, leap records and
  // the two indicator arrays.
  std::uint64_t block_bytes(std::uint64_t time_bytes) const {
    // A type takes 6 bytes, and a leap record a time plus 4 bytes. With counts below 2^32 the sum
    // stays far within 64 bits.
    return timecnt * time_bytes + timecnt + typecnt * 6 + charcnt + leapcnt * (time_bytes + 4) +
           isstdcnt + isutcnt;
  }
};

// Big-endian, at most 8 bytes. There is no bounds check here: callers must have checked the range.
std::uint64_t read_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// Requires the whole header to fit, so read_counts may follow without a check of its own.
bool has_magic(std::span<const std::uint8_t> file, std::uint64_t at) {
  return at + kHeaderBytes <= file.size() && file[at] == 'T' && file[at + 1] == 'Z' &&
         file[at + 2] == 'i' && file[at + 3] == 'f';
}

Counts read_counts(std::span<const std::uint8_t> file, std::uint64_t header) {
  const std::uint8_t* p = file.data() + header + 20;
  return {read_be(p, 4),      read_be(p + 4, 4),  read_be(p + 8, 4),
          read_be(p + 12, 4), read_be(p + 16, 4), read_be(p + 20, 4)};
}

std::int64_t transition_time(const std::uint8_t* times, std::uint64_t i, int time_bytes) {
  const std::uint64_t raw = read_be(times + i * time_bytes, time_bytes);
  // Narrowing to 32 bits first keeps the sign: ff ff ff ff is -1, not 4294967295.
  if (time_bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
  return static_cast<std::int64_t>(raw);
}

}  // namespace

std::int32_t tzif_utc_offset(std::span<const std::uint8_t> file, std::int64_t seconds) {
  if (!has_magic(file, 0)) return 0;
  const bool v2 = file[4] >= '2';  // "1" or a zero byte is version 1; "3", "4" read as "2"
  std::uint64_t header = 0;
  Counts counts = read_counts(file, header);
  int time_bytes = 4;
  if (v2) {
    header = kHeaderBytes + counts.block_bytes(4);
    if (!has_magic(file, header)) return 0;
    counts = read_counts(file, header);
    time_bytes = 8;
  }
  const std::uint64_t data = header + kHeaderBytes;
  const std::uint64_t end = data + counts.block_bytes(time_bytes);
  // The pointers and reads below rely on this check.
  if (end > file.size()) return 0;

  const std::uint8_t* times = file.data() + data;
  const std::uint8_t* indices = times + counts.timecnt * time_bytes;
  const std::uint8_t* types = indices + counts.timecnt;
  auto type_offset = [&](std::uint64_t type) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(types + type * 6, 4)));
  };

  // n: the number of transitions at or before `seconds`.
  std::uint64_t lo = 0;
  std::uint64_t hi = counts.timecnt;
  // Times before lo are at or before `seconds`, those from hi on are later; the table must be
  // ascending. Times 10, 20, 30 and `seconds` 20 give n = 2, so indices[1] applies.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (transition_time(times, mid, time_bytes) <= seconds) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::uint64_t n = lo;

  // Also holds for a table without transitions (n and timecnt both 0). A footer that gives no
  // offset falls through to the table.
  if (v2 && n == counts.timecnt) {
    const std::string_view footer(reinterpret_cast<const char*>(file.data() + end),
                                  file.size() - end);
    if (wire::is_valid_utf8(footer)) {
      // The footer sits between newlines.
      if (auto offset = posix_tz_offset(trim_white_space(footer), seconds)) return *offset;
    }
  }
  if (n > 0) {
    const std::uint64_t type = indices[n - 1];
    // The index is a byte from the file and may exceed the type count, so it is checked before
    // use.
    return type < counts.typecnt ? type_offset(type) : 0;
  }
  return counts.typecnt > 0 ? type_offset(0) : 0;
}

}  // namespace zimbrel::core::localtime
