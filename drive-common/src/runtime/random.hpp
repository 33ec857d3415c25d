// The randomness seam (backoff jitter, select order, ids, websocket keys), so a test can fix
// the numbers drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace zimbrel::common {

class Random {
 public:
  virtual ~Random() = default;

  // Fills `out` with random bytes: true. False when the source failed; callers then apply
  // their own fallback, and `out` holds nothing meaningful.
  virtual bool fill(std::span<std::uint8_t> out) = 0;

  // Eight bytes read as a little-endian number; none when the source failed.
  std::optional<std::uint64_t> next_u64();
};

// The operating system's secure random source (getrandom(2)). Any thread.
class OsRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t> out) override;
};

}  // namespace zimbrel::common
