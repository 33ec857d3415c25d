/*
 * Gathers the eviction settings from the store and has compile_eviction_settings build the result.
 * The reads run in turn, and the first statement error ends the load.
 */
#include "policy/eviction_settings_load.hpp"

#include <limits>

#include "policy/load_exclusions.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::policy {

std::optional<std::uint32_t> parse_dehydrate_days(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The limit is tested after each digit, so `value` cannot overflow on long input. Leading
    // zeros pass: "+007" gives 7.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Result<EvictionSettings> load_eviction_settings(store::Connection& conn) {
  auto mode = store::read_setting(conn, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  // The outer result carries a statement error, the inner optional a missing setting; a missing
  // mode leaves save-space off.
  const bool save_space = *mode && **mode == "save_space";
  auto days_text = store::read_setting(conn, "dehydrate_days");
  if (!days_text) return std::unexpected(std::move(days_text.error()));
  std::uint32_t days = kDefaultDehydrateDays;
  if (*days_text) days = parse_dehydrate_days(**days_text).value_or(kDefaultDehydrateDays);
  auto set = load_exclusions(conn);
  if (!set) return std::unexpected(std::move(set.error()));
  return compile_eviction_settings(*set, days, save_space);
}

}  // namespace zimbrel::core::policy
