/*
 * Turns an engine state into its display text by using the enum's number as an index into a fixed
 * table.
 */
#include "events/status_snapshot.hpp"

#include <array>

namespace zimbrel::core::events {

std::string_view fmt_engine_state(EngineState state) {
  // The order must follow the enumerators' values: Paused is 2, so kNames[2] is "Paused".
  static constexpr std::array<std::string_view, 5> kNames = {"Idle", "Syncing", "Paused", "Offline",
                                                             "Error"};
  const auto i = static_cast<std::size_t>(state);
  // A value cast from outside the enum, such as 7, gives "?" instead of reading past the table.
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

}  // namespace zimbrel::core::events
