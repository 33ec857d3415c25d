/*
 * Names a problem kind through a table in enum order, so a new kind needs its name at the matching
 * position.
 */
#include "events/event_sink.hpp"

#include <array>

namespace zimbrel::core::events {

std::string_view fmt_problem_kind(ProblemKind kind) {
  static constexpr std::array<std::string_view, 10> kNames = {
      "DeviceRevoked", "Unauthorized", "QuotaExceeded", "FileTooLarge", "ReadOnly",
      "ItemFailed",    "Preserved",    "Protected",     "Offline",      "Other"};
  const auto i = static_cast<std::size_t>(kind);
  // Ten names cover 0 to 9; a value of 10 gives "?".
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace zimbrel::core::events
