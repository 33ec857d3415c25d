#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zimbrel::core {

// A UUID as 16 bytes, compared as a big-endian number. Server ids, connection ids and the
// core's own time-ordered ids all use it.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The hyphenated lower-case form, 8-4-4-4-12 hex digits.
  std::string to_string() const;

  // Accepts the hyphenated form, 32 hex digits without hyphens, the hyphenated form inside
  // braces, and the hyphenated form after "urn:uuid:"; hex digits in either case. On failure
  // the error describes the fault (positions are 0-based byte offsets of the whole text); it
  // never quotes the text itself.
  static std::expected<Uuid, std::string> parse(std::string_view text);

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace zimbrel::core
