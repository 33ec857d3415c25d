/*
 * Reads the user's size limit and exclusion rows into one ExclusionSet. A failed read ends the
 * load with its error, while a limit text that does not parse just leaves max_size empty.
 */
#include "policy/load_exclusions.hpp"

#include <limits>
#include <string>

#include "store/exclusion_rows.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::policy {

std::optional<std::uint64_t> parse_max_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still passes and gives the 64-bit maximum; a digit 6 lowers
    // the bound by one and is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<ExclusionSet> load_exclusions(store::Connection& conn) {
  ExclusionSet out;
  auto max_size = store::read_setting(conn, "exclusions.max_size");
  if (!max_size) return std::unexpected(std::move(max_size.error()));
  if (*max_size) out.max_size = parse_max_size(**max_size);

  auto rows = store::load_exclusion_rows(conn);
  if (!rows) return std::unexpected(std::move(rows.error()));
  out.patterns = std::move(rows->patterns);
  out.folders = std::move(rows->folders);
  return out;
}

}  // namespace zimbrel::core::policy
