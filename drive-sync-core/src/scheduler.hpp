#pragma once

#include <atomic>
#include <cstdint>

namespace zimbrel::core {

// Pause bits of the scheduler's pause byte.
inline constexpr std::uint8_t kPausedByUser = 1u << 0;  // the setting "paused"
inline constexpr std::uint8_t kPausedByEngine1 = 1u << 1;
inline constexpr std::uint8_t kPausedByEngine2 = 1u << 2;

// The transfer scheduler of one connection. So far only its pause byte: the transfer slots,
// chunk permits and bandwidth limits join it with the transfer workers.
struct Scheduler {
  // Bit 0 follows the user's "paused" setting (atomic or / and-not); bits 1 and 2 are pauses
  // of the engine's own. Read without a lock.
  std::atomic<std::uint8_t> paused{0};
};

}  // namespace zimbrel::core
