#include "policy/load_exclusions.hpp"

#include <limits>
#include <string>

#include "store/settings.hpp"

namespace zimbrel::core::policy {
namespace {

constexpr std::string_view kSelectExclusions = "SELECT kind, value FROM exclusions ORDER BY id";

}  // namespace

std::optional<std::uint64_t> parse_max_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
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

  auto st = conn.prepare(kSelectExclusions);
  if (!st) return std::unexpected(std::move(st.error()));
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    auto kind = st->get<std::int64_t>(0);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto value = st->get<std::string>(1);
    if (!value) return std::unexpected(std::move(value.error()));
    (*kind == 1 ? out.patterns : out.folders).push_back(std::move(*value));
  }
  return out;
}

}  // namespace zimbrel::core::policy
