/*
 * Names a conflict kind by using its numeric value as a table index, with "?" for values past the
 * end.
 */
#include "events/conflict_row.hpp"

#include <array>

namespace zimbrel::core::events {

std::string_view fmt_conflict_kind(store::ConflictKind kind) {
  static constexpr std::array<std::string_view, 3> kNames = {"EditEdit", "ReadOnly", "DeleteEdit"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace zimbrel::core::events
