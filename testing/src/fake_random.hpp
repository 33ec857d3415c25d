// A Random that draws a fixed, seeded sequence, can be told the next numbers, and can fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "runtime/random.hpp"

namespace zimbrel::testing {

// Bytes come from a sequence of 64-bit values, eight little-endian bytes each (a fill of n
// bytes uses ceil(n / 8) values): first the scripted values, then a stream fixed by the seed.
// So next_u64() returns the scripted values in order.
class FakeRandom final : public common::Random {
 public:
  explicit FakeRandom(std::uint64_t seed = 1) : seed_state_(seed) {}

  // Queues values to be drawn before the seeded stream goes on.
  void script(std::vector<std::uint64_t> values);
  // While failing, fill() returns false and draws nothing.
  void set_failing(bool failing);

  bool fill(std::span<std::uint8_t> out) override;

  // Calls of fill() so far, failed ones included.
  std::size_t fills() const;

 private:
  std::uint64_t draw_locked();

  mutable std::mutex mu_;
  std::deque<std::uint64_t> scripted_;  // guarded by mu_
  std::uint64_t seed_state_;            // guarded by mu_
  bool failing_ = false;                // guarded by mu_
  std::size_t fills_ = 0;               // guarded by mu_
};

}  // namespace zimbrel::testing
