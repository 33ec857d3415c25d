#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zimbrel::core::scheduler {

// A bandwidth limit as the settings "limit_up" and "limit_down" give it.
struct TransferLimit {
  enum class Kind : std::uint8_t {
    Unset = 0,  // missing, empty or not a valid limit: no limit
    Auto = 1,   // "auto": the limit follows the measured throughput
    Fixed = 2,  // `kib_per_second` KiB per second
  };

  Kind kind = Kind::Unset;
  std::uint32_t kib_per_second = 0;  // 0 unless Fixed

  static constexpr TransferLimit unset() { return {}; }
  static constexpr TransferLimit automatic() { return {Kind::Auto, 0}; }
  static constexpr TransferLimit fixed(std::uint32_t n) { return {Kind::Fixed, n}; }

  friend bool operator==(const TransferLimit&, const TransferLimit&) = default;
};

// Exactly "auto" is Auto; an optional single '+' and decimal digits up to 4294967295 are Fixed;
// anything else, and no text at all, is Unset. Never fails.
TransferLimit parse_transfer_limit(std::optional<std::string_view> text);

// The bucket rate of a limit in bytes per second: max(n, 1) * 1024 for Fixed(n) (so "0" still
// limits), 0 (unlimited) otherwise.
std::uint64_t transfer_limit_rate(const TransferLimit& limit);

}  // namespace zimbrel::core::scheduler
