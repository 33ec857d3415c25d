// The time seam: code that reads the time or waits for it goes through a Clock, so a test can
// step time instead of waiting for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "runtime/quiet.hpp"

namespace zimbrel::common {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic time: never goes back.
  virtual TimePoint now() const = 0;
  // Wall-clock time in microseconds since 1970-01-01T00:00:00Z (negative before it).
  virtual std::int64_t wall_micros() const = 0;

  // Completes once now() >= deadline, at once when it has passed. Cancelled with its
  // coroutine: then returns Cancelled.
  virtual boost::asio::awaitable<Quiet<>> sleep_until_quiet(TimePoint deadline) = 0;
  boost::asio::awaitable<Quiet<>> sleep_for_quiet(Duration d) {
    return sleep_until_quiet(now() + d);
  }

  // The same, throwing operation_aborted when cancelled.
  boost::asio::awaitable<void> sleep_until(TimePoint deadline) {
    return or_throw(sleep_until_quiet(deadline));
  }
  boost::asio::awaitable<void> sleep_for(Duration d) { return sleep_until(now() + d); }
};

// The system's steady and wall clocks; sleeps are timers of the awaiting coroutine's executor.
class RealClock final : public Clock {
 public:
  TimePoint now() const override;
  std::int64_t wall_micros() const override;
  boost::asio::awaitable<Quiet<>> sleep_until_quiet(TimePoint deadline) override;
};

}  // namespace zimbrel::common
