/*
 * Converts Uuid values to and from text. Uuid::parse picks the accepted form by length alone,
 * checks and removes any wrapper, and hands the digits to parse_digits with their offset, so that
 * reported positions count from the start of the whole text. Uuid::to_string gives the
 * 36-character form, which parse reads back to the same bytes.
 */
#include "values/uuid.hpp"

#include <fmt/format.h>

namespace zimbrel::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kUrnPrefix = "urn:uuid:";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Reads 32 hex digits from `digits`, with hyphens at the 8-4-4-4-12 places when `hyphenated`.
// `base` is the offset of `digits` in the whole text, for the error positions.
std::expected<Uuid, std::string> parse_digits(std::string_view digits, bool hyphenated,
                                              std::size_t base) {
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (digits[i] != '-') {
        return std::unexpected(fmt::format("expected `-` at position {}", base + i));
      }
      continue;
    }
    const int v = hex_value(digits[i]);
    if (v < 0) {
      return std::unexpected(fmt::format("invalid character at position {}", base + i));
    }
    // Even nibbles fill the high half of a byte and odd ones the low half, so `a7` gives 0xA0,
    // then 0xA7. The OR relies on id starting as zeros, and the length checks in parse keep nibble
    // below 32 here.
    id.bytes[nibble / 2] |= static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : v);
    ++nibble;
  }
  return id;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 land at text offsets 8, 13, 18 and 23, as
    // is_hyphen_position expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false, 0);
    case 36:
      return parse_digits(text, true, 0);
    case 38:
      if (text.front() != '{') return std::unexpected(std::string("expected `{` at position 0"));
      if (text.back() != '}') return std::unexpected(std::string("expected `}` at position 37"));
      return parse_digits(text.substr(1, 36), true, 1);
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        return std::unexpected(std::string("expected the prefix `urn:uuid:`"));
      }
      return parse_digits(text.substr(kUrnPrefix.size()), true, kUrnPrefix.size());
    default:
      return std::unexpected(fmt::format(
          "invalid length: expected 32, 36, 38 or 45 characters, found {}", text.size()));
  }
}

}  // namespace zimbrel::core
