#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace zimbrel::core {

// Signed microseconds since 1970-01-01T00:00:00Z, proleptic Gregorian, no leap seconds.
using Micros = std::int64_t;

// The valid range; every source of a timestamp clamps to it.
inline constexpr Micros MIN_MICROS = -62167219200000000;  // 0000-01-01T00:00:00.000000Z
inline constexpr Micros MAX_MICROS = 253402300799999999;  // 9999-12-31T23:59:59.999999Z

inline constexpr Micros clamp_micros(Micros t) {
  return t < MIN_MICROS ? MIN_MICROS : (t > MAX_MICROS ? MAX_MICROS : t);
}

// Microseconds of a real-time clock reading (tv_nsec in 0..999999999), before clamping: the
// nanoseconds are truncated towards 1970 on both sides of it; a value that does not fit
// saturates to the int64 limit of its side.
Micros micros_since_epoch_unclamped(const timespec& reading);

// The time a file system takes for `t`: whole seconds rounded toward minus infinity and a
// nanosecond part that is never negative (-1 us is -1 s + 999999000 ns).
timespec timespec_from_micros(Micros t);

// now_micros() computed from a given clock reading, clamped to MIN_MICROS..MAX_MICROS.
Micros micros_from_wall_clock(const timespec& reading);

// The current wall-clock time, clamped.
Micros now_micros();

// Days since 1970-01-01 of a proleptic Gregorian date; the year may be 0 or negative.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// The 27-character form YYYY-MM-DDTHH:MM:SS.ffffffZ. Values outside the valid range are
// clamped first, so the text always parses back.
std::string format_rfc3339_micros(Micros t);

enum class TimestampError : std::uint8_t {
  Format,  // not laid out as RFC 3339
  Range,   // a field or the resulting moment is out of range
};

// RFC 3339 with "T", "t" or a blank between date and time, an optional fraction (digits after
// the sixth are ignored, not rounded) and "Z", "z" or a +hh:mm/-hh:mm offset. A moment outside
// MIN_MICROS..MAX_MICROS is a Range failure, never clamped.
std::expected<Micros, TimestampError> parse_rfc3339_micros(std::string_view text);

// "timestamp is not valid RFC 3339" / "timestamp field out of range".
std::string_view timestamp_error_text(TimestampError e);

}  // namespace zimbrel::core
