/*
 * Turns the text of a limit setting into a TransferLimit, and that into a bucket's byte rate,
 * where 0 stands for unlimited.
 */
#include "scheduler/transfer_limit.hpp"

#include <algorithm>
#include <limits>

namespace zimbrel::core::scheduler {

TransferLimit parse_transfer_limit(std::optional<std::string_view> text) {
  if (!text || text->empty()) return TransferLimit::unset();
  std::string_view digits = *text;
  if (digits == "auto") return TransferLimit::automatic();
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return TransferLimit::unset();
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return TransferLimit::unset();
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so n is at most 4294967295 when the next step multiplies it and
    // the 64-bit sum cannot wrap. "4294967296" becomes Unset at its last digit.
    if (n > std::numeric_limits<std::uint32_t>::max()) return TransferLimit::unset();
  }
  return TransferLimit::fixed(static_cast<std::uint32_t>(n));
}

std::uint64_t transfer_limit_rate(const TransferLimit& limit) {
  if (limit.kind != TransferLimit::Kind::Fixed) return 0;
  return std::max<std::uint64_t>(limit.kib_per_second, 1) * 1024;
}

}  // namespace zimbrel::core::scheduler
