/*
 * Evaluates a POSIX TZ rule at one instant, parsing the text anew on each call and keeping no
 * state. posix_tz_offset cuts the rule from left to right into names, offsets and two dates; a bad
 * name, standard offset or date ends the call with none. Offsets keep the sign of the rule text,
 * positive west, through all the arithmetic and are negated only on return. The two dates are
 * turned into UTC instants of the year that holds the asked instant, and comparing against them
 * picks standard or daylight time.
 */
#include "localtime/posix_tz.hpp"

#include <algorithm>
#include <array>

#include "values/timestamp.hpp"

namespace zimbrel::core::localtime {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// Far beyond any calendar arithmetic below: keeps t - offset and the day counts from overflowing.
constexpr std::int64_t kSecondsLimit = std::int64_t{1} << 55;

// Division in C++ rounds towards zero, which would put instants just before 1970 on day 0.
// Rounding down gives floor_div(-1, 86400) = -1, the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// The proleptic Gregorian year of a day count since 1970-01-01 (eras of 400 years starting
// in March, as in timestamp.cpp).
std::int64_t year_of_days(std::int64_t days) {
  // The shift moves day 0 to 1 March of year 0, so a leap day is the last day of its year. Day 0
  // gives z = 719468, era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  // mp counts months from March, so 10 and 11 are January and February, which belong to the next
  // calendar year.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_offset_char(char c) { return is_digit(c) || c == '+' || c == '-' || c == ':'; }

// The length of the zone name at the start of `text`: "<...>" or three or more letters.
std::optional<std::size_t> name_length(std::string_view text) {
  if (!text.empty() && text.front() == '<') {
    // The brackets allow digits and signs in a name: "<+03>-3" gives 5, leaving "-3" as the
    // offset. What stands between them is not checked.
    const std::size_t close = text.find('>', 1);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  std::size_t n = 0;
  while (n < text.size() && is_letter(text[n])) ++n;
  if (n < 3) return std::nullopt;
  return n;
}

// Only finds where an offset could end; the order of signs, digits and colons is left to
// parse_time.
std::size_t offset_run(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && is_offset_char(text[n])) ++n;
  return n;
}

// None for empty text, a non-digit or a value above `max`. Testing after each digit keeps v from
// overflowing, however long the text is.
std::optional<std::int64_t> bounded_number(std::string_view digits, std::int64_t max) {
  if (digits.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > max) return std::nullopt;
  }
  return v;
}

// [+|-]hh[:mm[:ss]] in seconds; hours at most 167, minutes and seconds at most 59.
std::optional<std::int32_t> parse_time(std::string_view text) {
  std::int64_t sign = 1;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    sign = text.front() == '-' ? -1 : 1;
    text.remove_prefix(1);
  }
  static constexpr std::array<std::int64_t, 3> kMax = {167, 59, 59};
  static constexpr std::array<std::int64_t, 3> kUnit = {3600, 60, 1};
  std::int64_t total = 0;
  // Each pass takes the part up to the next colon, and the part without one ends the text. "-3:30"
  // gives -(10800 + 1800) = -12600, since the sign covers the whole time. An empty part, as in
  // "3:", is refused.
  for (std::size_t i = 0; i < kMax.size(); ++i) {
    const std::size_t colon = text.find(':');
    const auto value = bounded_number(text.substr(0, colon), kMax[i]);
    if (!value) return std::nullopt;
    total += *value * kUnit[i];
    if (colon == std::string_view::npos) return static_cast<std::int32_t>(sign * total);
    text.remove_prefix(colon + 1);
  }
  return std::nullopt;  // a fourth part
}

struct RuleDate {
  int month = 0;
  int week = 0;
  int weekday = 0;
  // 02:00, which applies when the date has no "/time".
  std::int32_t time = 7200;
};

// "Mm.w.d[/time]"; a part after a third "." is ignored.
std::optional<RuleDate> parse_rule(std::string_view text) {
  RuleDate rule;
  const std::size_t slash = text.find('/');
  if (slash != std::string_view::npos) {
    const auto time = parse_time(text.substr(slash + 1));
    if (!time) return std::nullopt;
    rule.time = *time;
  }
  std::string_view date = text.substr(0, slash);
  if (date.empty() || date.front() != 'M') return std::nullopt;
  date.remove_prefix(1);
  std::array<std::int64_t, 3> numbers{};
  static constexpr std::array<std::int64_t, 3> kMin = {1, 1, 0};
  static constexpr std::array<std::int64_t, 3> kMax = {12, 5, 6};
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::size_t dot = date.find('.');
    // Month and week must each be followed by a dot; only the weekday may end the text.
    if (dot == std::string_view::npos && i < 2) return std::nullopt;
    const auto value = bounded_number(date.substr(0, dot), kMax[i]);
    if (!value || *value < kMin[i]) return std::nullopt;
    numbers[i] = *value;
    date = dot == std::string_view::npos ? std::string_view{} : date.substr(dot + 1);
  }
  rule.month = static_cast<int>(numbers[0]);
  rule.week = static_cast<int>(numbers[1]);
  rule.weekday = static_cast<int>(numbers[2]);
  return rule;
}

// The rule's moment in `year`, in seconds of local time since 1970.
std::int64_t local_instant(std::int64_t year, const RuleDate& rule) {
  const auto month = static_cast<unsigned>(rule.month);
  const std::int64_t first = days_from_civil(year, month, 1);
  const std::int64_t next_month =
      month == 12 ? days_from_civil(year + 1, 1, 1) : days_from_civil(year, month + 1, 1);
  // Weekdays count from Sunday = 0, so Thursday, day 0, needs the 4. Rounding down keeps the
  // result in 0 to 6 for days before 1970 too.
  const std::int64_t first_weekday = first + 4 - floor_div(first + 4, 7) * 7;  // 1970-01-01: Thu
  // Adding 7 keeps the left side of % from going negative. For M10.5.0 in 2024 the month starts on
  // a Tuesday (2), so the first Sunday is 5 days on; 28 more days reach 3 November, and the loop
  // below steps back to 27 October.
  std::int64_t day = first + (rule.weekday - first_weekday + 7) % 7 + 7 * (rule.week - 1);
  while (day >= next_month) day -= 7;  // week 5 is the last such weekday of the month
  return day * kSecondsPerDay + rule.time;
}

}  // namespace

std::optional<std::int32_t> posix_tz_offset(std::string_view rule, std::int64_t seconds) {
  const std::int64_t t = std::clamp(seconds, -kSecondsLimit, kSecondsLimit);

  const auto std_name = name_length(rule);
  if (!std_name) return std::nullopt;
  std::string_view rest = rule.substr(*std_name);
  const std::size_t std_len = offset_run(rest);
  const auto standard = parse_time(rest.substr(0, std_len));
  if (!standard) return std::nullopt;
  const std::int64_t std_off = *standard;  // positive west of Greenwich
  rest.remove_prefix(std_len);
  // A rule without daylight time ends here: "EST5" gives -18000.
  if (rest.empty()) return static_cast<std::int32_t>(-std_off);

  const std::size_t comma = rest.find(',');
  const std::string_view daylight = rest.substr(0, comma);
  const auto dst_name = name_length(daylight);
  if (!dst_name) return std::nullopt;
  const std::string_view dst_text = daylight.substr(*dst_name);
  std::optional<std::int32_t> dst_given;
  // The offset counts only if everything between the name and the comma looks like one and parses;
  // otherwise the default below applies. For "CET-1CEST" that is -3600 - 3600 = -7200, two hours
  // east.
  if (!dst_text.empty() && offset_run(dst_text) == dst_text.size())
    dst_given = parse_time(dst_text);
  const std::int64_t dst_off = dst_given ? *dst_given : std_off - 3600;

  if (comma == std::string_view::npos) return static_cast<std::int32_t>(-std_off);
  const std::string_view rules = rest.substr(comma + 1);
  const std::size_t split = rules.find(',');
  if (split == std::string_view::npos) return static_cast<std::int32_t>(-std_off);
  const auto start = parse_rule(rules.substr(0, split));
  const auto end = parse_rule(rules.substr(split + 1));
  if (!start || !end) return std::nullopt;

  // The year is that of local standard time, because the rule's dates are local: at 23:30 UTC on
  // 31 December, a zone one hour east is already in the next year.
  const std::int64_t year = year_of_days(floor_div(t - std_off, kSecondsPerDay));
  // The start is written in standard time, the end in daylight time.
  const std::int64_t start_utc = local_instant(year, *start) + std_off;
  // With "CET-1CEST,M3.5.0,M10.5.0/3", 02:00 less one hour and 03:00 less two hours both give
  // 01:00 UTC.
  const std::int64_t end_utc = local_instant(year, *end) + dst_off;
  // A start later in the year than the end, as south of the equator, means daylight time runs
  // across New Year, so either side matches. The start instant belongs to daylight time, the end
  // instant no longer does.
  const bool daylight_time =
      start_utc < end_utc ? (start_utc <= t && t < end_utc) : (t >= start_utc || t < end_utc);
  return static_cast<std::int32_t>(daylight_time ? -dst_off : -std_off);
}

}  // namespace zimbrel::core::localtime
