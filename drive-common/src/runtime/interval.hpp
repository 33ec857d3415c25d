// A periodic tick over the Clock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"

namespace zimbrel::common {

// Ticks every `period`; the first tick is due at construction. A tick taken late delays the
// ones after it (the next is due one period after the late one), so missed ticks are never
// made up in a burst. One coroutine at a time may wait on it; `clock` must outlive it.
class Interval {
 public:
  Interval(Clock& clock, Clock::Duration period);

  // Completes when the next tick is due, at once when it already is. A wait cancelled before
  // it completed, such as a losing select branch, takes no tick.
  boost::asio::awaitable<void> tick();
  // tick() that returns Cancelled instead of throwing when cancelled.
  boost::asio::awaitable<Quiet<>> tick_quiet();

 private:
  Clock& clock_;
  const Clock::Duration period_;
  Clock::TimePoint next_;
};

}  // namespace zimbrel::common
