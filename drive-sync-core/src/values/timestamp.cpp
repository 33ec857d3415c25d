/*
 * Converts between clock readings, microsecond counts and RFC 3339 text. Formatting splits a count
 * into days and time of day with floor division and turns the days into a date; parsing checks the
 * fields, turns the date into days with days_from_civil and adds the rest. The two date functions
 * are exact inverses and share the constants 719468 and 146097, so they must change together.
 * Clock readings and formatting clamp to the valid range, while parsing refuses what lies outside
 * it.
 */
#include "values/timestamp.hpp"

#include <array>
#include <limits>

namespace zimbrel::core {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Rounds toward minus infinity, where C++ division truncates toward zero: floor_div(-1, 86400) is
// -1, so a moment just before 1970 falls on the day before it.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil: 400-year eras of 146097 days, years starting in March.
Civil civil_from_days(std::int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
  // last, so it shifts no other month.
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes the leap days out before dividing by 365. The last term matters only on the era's final
  // day: 146096 - 100 + 4 - 1 = 145999 gives year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March = 0. For 1970-01-01 doy is 306, so mp is 10, the day 1 and the month
  // January, which belongs to the next calendar year.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30,
                                                     31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table unchecked; the parser tests it first.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Writes exactly `width` digits with leading zeros. The value must not be negative, and digits
// beyond the width are dropped.
void put_digits(char* out, std::int64_t value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Micros micros_since_epoch_unclamped(const timespec& reading) {
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<Micros>::max());
  // Both sides work on the distance to 1970 so that truncation goes towards 1970.
  std::uint64_t secs = 0;
  std::uint64_t nanos = 0;
  const bool before = reading.tv_sec < 0;
  if (!before) {
    secs = static_cast<std::uint64_t>(reading.tv_sec);
    nanos = static_cast<std::uint64_t>(reading.tv_nsec);
  } else if (reading.tv_nsec == 0) {
    // Adding 1 before negating keeps the smallest tv_sec from overflowing; the 1 is put back in
    // unsigned arithmetic.
    secs = static_cast<std::uint64_t>(-(reading.tv_sec + 1)) + 1;
  } else {
    // tv_nsec counts forward even before 1970: -1.5 s arrives as -2 s + 500000000 ns and becomes a
    // distance of 1 s + 500000000 ns.
    secs = static_cast<std::uint64_t>(-(reading.tv_sec + 1));
    nanos = 1'000'000'000 - static_cast<std::uint64_t>(reading.tv_nsec);
  }
  std::uint64_t micros = 0;
  const bool overflow = __builtin_mul_overflow(secs, std::uint64_t{1'000'000}, &micros) ||
                        __builtin_add_overflow(micros, nanos / 1000, &micros) || micros > kLimit;
  if (before) {
    return overflow ? std::numeric_limits<Micros>::min() : -static_cast<Micros>(micros);
  }
  return overflow ? std::numeric_limits<Micros>::max() : static_cast<Micros>(micros);
}

Micros micros_from_wall_clock(const timespec& reading) {
  return clamp_micros(micros_since_epoch_unclamped(reading));
}

timespec timespec_from_micros(Micros t) {
  Micros secs = t / 1'000'000;
  Micros rest = t % 1'000'000;
  // The remainder has the sign of `t`, so a negative one borrows a second.
  if (rest < 0) {
    secs -= 1;
    rest += 1'000'000;
  }
  return timespec{.tv_sec = static_cast<time_t>(secs), .tv_nsec = static_cast<long>(rest * 1000)};
}

Micros now_micros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return micros_from_wall_clock(ts);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month <= 2) year -= 1;
  const std::int64_t era = floor_div(year, 400);
  const std::int64_t yoe = year - era * 400;
  // (153 * m + 2) / 5 is the number of days before month m counted from March: 0 for March, 31 for
  // April, 61 for May, 306 for January.
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

std::string format_rfc3339_micros(Micros t) {
  // Keeps the year within 0 to 9999, which the four digits below rely on.
  t = clamp_micros(t);
  const std::int64_t secs = floor_div(t, kMicrosPerSecond);
  // Never negative, thanks to the floor: -1 gives second -1 and fraction 999999, printed as
  // 1969-12-31T23:59:59.999999Z.
  const std::int64_t frac = t - secs * kMicrosPerSecond;
  const std::int64_t day = floor_div(secs, kSecondsPerDay);
  const std::int64_t sod = secs - day * kSecondsPerDay;
  const Civil c = civil_from_days(day);

  std::string out = "0000-00-00T00:00:00.000000Z";
  put_digits(&out[0], c.year, 4);
  put_digits(&out[5], c.month, 2);
  put_digits(&out[8], c.day, 2);
  put_digits(&out[11], sod / 3600, 2);
  put_digits(&out[14], sod % 3600 / 60, 2);
  put_digits(&out[17], sod % 60, 2);
  put_digits(&out[20], frac, 6);
  return out;
}

std::expected<Micros, TimestampError> parse_rfc3339_micros(std::string_view text) {
  const auto format = std::unexpected(TimestampError::Format);
  const auto range = std::unexpected(TimestampError::Range);
  std::size_t pos = 0;
  // Reads exactly `width` digits and moves `pos` only on success. `pos` never passes the end, so
  // the subtraction cannot wrap.
  auto number = [&](std::size_t width, std::int64_t& out) {
    if (text.size() - pos < width) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const char c = text[pos + i];
      if (!is_digit(c)) return false;
      out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
  };
  auto literal = [&](auto accept) {
    if (pos >= text.size() || !accept(text[pos])) return false;
    ++pos;
    return true;
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };

  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!number(4, year) || !literal(is('-')) || !number(2, month) || !literal(is('-')) ||
      !number(2, day) || !literal([](char c) { return c == 'T' || c == 't' || c == ' '; }) ||
      !number(2, hour) || !literal(is(':')) || !number(2, minute) || !literal(is(':')) ||
      !number(2, second)) {
    return format;
  }

  std::int64_t fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::int64_t weight = 100'000;
    const std::size_t first = pos;
    while (pos < text.size() && is_digit(text[pos])) {
      fraction += (text[pos] - '0') * weight;  // digits past the sixth have weight 0: cut
      weight /= 10;
      ++pos;
    }
    if (pos == first) return format;
  }

  std::int64_t offset = 0;
  if (pos >= text.size()) return format;
  const char zone = text[pos++];
  if (zone == '+' || zone == '-') {
    std::int64_t oh = 0, om = 0;
    if (!number(2, oh) || !literal(is(':')) || !number(2, om)) return format;
    if (oh > 23 || om > 59) return range;
    // The offset is subtracted below, since the text gives local time: 12:00+02:00 is 10:00Z.
    offset = (oh * 3600 + om * 60) * (zone == '+' ? 1 : -1);
  } else if (zone != 'Z' && zone != 'z') {
    return format;
  }
  if (pos != text.size()) return format;

  if (month < 1 || month > 12) return range;
  if (day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) return range;
  if (hour > 23 || minute > 59 || second > 60) return range;

  // A leap second (60) counts as the first second of the next minute.
  const std::int64_t seconds =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
          kSecondsPerDay +
      hour * 3600 + minute * 60 + second - offset;
  const Micros result = seconds * kMicrosPerSecond + fraction;
  // With the fields already checked, only an offset or a leap second can lead outside:
  // 0000-01-01T00:00:00+01:00 is an hour too early.
  if (result < MIN_MICROS || result > MAX_MICROS) return range;
  return result;
}

std::string_view timestamp_error_text(TimestampError e) {
  return e == TimestampError::Format ? "timestamp is not valid RFC 3339"
                                     : "timestamp field out of range";
}

}  // namespace zimbrel::core
