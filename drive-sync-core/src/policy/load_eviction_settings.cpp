/*
 * Builds the compiled eviction settings from the stored text values and the exclusions. The reads
 * run one after another and the first error ends the load, while a day count that does not parse
 * is replaced by the default instead of failing.
 */
#include "policy/load_eviction_settings.hpp"

#include <charconv>
#include <limits>

#include "policy/load_exclusions.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::policy {
namespace {

constexpr std::uint32_t kDefaultDehydrateDays = 30;

}  // namespace

std::optional<std::uint32_t> parse_dehydrate_days(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // The loop above lets only digits through, so this can fail only by overflowing 64 bits.
  // 4294967296 still fits here and is refused by the 32-bit test.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

Result<EvictionSettings> load_eviction_settings(store::Connection& conn) {
  auto mode = store::read_setting(conn, "mode");
  if (!mode) return std::unexpected(mode.error());
  auto days = store::read_setting(conn, "dehydrate_days");
  if (!days) return std::unexpected(days.error());
  auto exclusions = load_exclusions(conn);
  if (!exclusions) return std::unexpected(exclusions.error());
  // Missing and unparsable text both arrive as nullopt and become 30; a stored "0" parses and
  // stays 0.
  const std::uint32_t dehydrate_days =
      (*days ? parse_dehydrate_days(**days) : std::nullopt).value_or(kDefaultDehydrateDays);
  return compile_eviction_settings(*exclusions, dehydrate_days, *mode && **mode == "save_space");
}

}  // namespace zimbrel::core::policy
