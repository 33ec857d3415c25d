// The bandwidth state of one direction of a connection: its token bucket and its automatic
// limit. No Asio here; throttle() lives in scheduler/throttle.hpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace zimbrel::common {
class Clock;
}

namespace zimbrel::core::scheduler {

// The monotonic time of the clock seam (common::Clock::TimePoint).
using MonotonicTime = std::chrono::steady_clock::time_point;

// One token bucket. Its capacity is one second of traffic at `rate`.
struct RateBucket {
  // `start` is the first refill time: a fresh bucket holds no tokens, so its first piece is
  // limited by the time passed since then.
  RateBucket(std::shared_ptr<common::Clock> clock, MonotonicTime start)
      : clock(std::move(clock)), last(start) {}
  RateBucket(const RateBucket&) = delete;
  RateBucket& operator=(const RateBucket&) = delete;

  // Constant after construction: times the refills and the waits.
  const std::shared_ptr<common::Clock> clock;

  // Guarded by mu, held only for the arithmetic of one throttle():
  std::mutex mu;
  double tokens = 0;   // bytes; negative is debt
  MonotonicTime last;  // time of the last refill

  // Without the lock:
  std::atomic<std::uint64_t> rate{0};   // bytes per second; 0 is unlimited
  std::atomic<std::uint64_t> moved{0};  // every byte passed to throttle(), limited or not
};

// The automatic limit of one direction.
struct AutoRate {
  AutoRate() = default;
  AutoRate(const AutoRate&) = delete;
  AutoRate& operator=(const AutoRate&) = delete;

  // Guarded by mu: the last sample.
  std::mutex mu;
  std::optional<MonotonicTime> last_sample;
  std::uint64_t last_moved = 0;  // the bucket's `moved` at the last sample

  std::atomic<std::uint64_t> peak{0};  // best bytes per second measured; only grows
};

// Windows of at least this many whole seconds measure the throughput.
inline constexpr std::chrono::seconds kAutoRateWindow{10};
// The automatic limit never goes below this many bytes per second.
inline constexpr std::uint64_t kAutoRateFloor = 16384;

// Samples the direction's byte counter `moved` at `now`: the first call only records; a later
// one at least kAutoRateWindow after the last sample measures the throughput of that span
// (bytes / whole seconds), raises the peak and records; anything sooner (or a clock that reads
// earlier) changes nothing. The result is the rate to give the bucket, max(peak / 4 * 3,
// kAutoRateFloor), or none while the peak is 0 (the bucket keeps its rate).
std::optional<std::uint64_t> sample_auto_rate(AutoRate& sampler, std::uint64_t moved,
                                              MonotonicTime now);

}  // namespace zimbrel::core::scheduler
