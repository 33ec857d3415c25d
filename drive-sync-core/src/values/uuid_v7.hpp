#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>

#include "values/uuid.hpp"

namespace zimbrel::core {

// The next time-ordered id (RFC 9562 version 7) of this process. Never fails; safe from any
// thread. Every id is greater than the one before it in this process, also across threads and
// when the wall clock goes back: within a millisecond ids step by one, and when the 12-bit
// counter runs over, the millisecond field runs ahead of the clock.
Uuid new_uuid_v7();

// The millisecond field a clock reading gives: 0 before 1970, capped at MAX_MICROS / 1000.
std::uint64_t uuid_v7_millis(const timespec& reading);

// The generator's algorithm over its own state, with the clock and the random source injected.
// new_uuid_v7() runs the same code on the process-wide state with CLOCK_REALTIME and
// getrandom(2); this class exists so tests can step the clock and fail the source.
class UuidV7Generator {
 public:
  using Clock = std::function<timespec()>;
  // Fills the 10 bytes; false when the source failed (the bytes are then taken as zero).
  using Random = std::function<bool(std::span<std::uint8_t, 10>)>;

  UuidV7Generator(Clock clock, Random random);
  Uuid next();

 private:
  // Constant after construction.
  const Clock clock_;
  const Random random_;
  // (millisecond field << 12) | counter of the last id; changed only by compare-and-swap.
  std::atomic<std::uint64_t> state_{0};
};

}  // namespace zimbrel::core
