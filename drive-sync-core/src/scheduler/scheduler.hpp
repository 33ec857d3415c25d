#pragma once

#include <atomic>
#include <cstdint>

namespace zimbrel::core {

// Bit 0 of the pause byte: the connection's setting "paused" is "1".
inline constexpr std::uint8_t kPausedBySetting = 1u << 0;

// The transfer scheduler of one connection. So far only its pause byte: the transfer slots,
// chunk permits and bandwidth limits join it with the transfer workers.
struct Scheduler {
  // Paused while not 0. Bit 0 follows the setting (atomic or / and-not); the status also reads
  // bits 1 and 2. Read without a lock.
  std::atomic<std::uint8_t> paused{0};
};

}  // namespace zimbrel::core
