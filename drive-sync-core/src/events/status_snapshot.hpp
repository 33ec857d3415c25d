#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::core::events {

enum class EngineState : std::uint8_t { Idle = 0, Syncing = 1, Paused = 2, Offline = 3, Error = 4 };

// "Idle", "Syncing", "Paused", "Offline", "Error".
std::string_view fmt_engine_state(EngineState state);

// pause_reason values.
inline constexpr std::uint8_t kPausedBySetting = 0;
inline constexpr std::uint8_t kNotPaused = 255;

// The status of a connection. A value: two snapshots differ when any field does.
struct StatusSnapshot {
  std::optional<std::string> last_error;
  std::uint64_t uploads = 0;
  std::uint64_t downloads = 0;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t items = 0;
  bool push = false;
  // This process runs the connection's engine, or holds its engine lock after a revocation
  // ended the engine: no other process runs it.
  bool engine_here = false;
  std::uint8_t pause_reason = kNotPaused;
  EngineState state = EngineState::Idle;

  friend bool operator==(const StatusSnapshot&, const StatusSnapshot&) = default;
};

}  // namespace zimbrel::core::events
