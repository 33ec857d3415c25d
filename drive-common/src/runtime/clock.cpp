/*
 * Backs Clock with the system's clocks: steady time for deadlines, wall time for timestamps, and a
 * timer per sleep.
 */
#include "runtime/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zimbrel::common {

namespace asio = boost::asio;

Clock::TimePoint RealClock::now() const { return std::chrono::steady_clock::now(); }

std::int64_t RealClock::wall_micros() const {
  // The cast truncates toward zero, so 1.9 µs after the epoch gives 1.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

asio::awaitable<Quiet<>> RealClock::sleep_until_quiet(TimePoint deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  boost::system::error_code ec;
  // A cancelled wait lands in ec instead of throwing, which lets the sleep return Cancelled as a
  // value.
  auto wait = timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_await std::move(wait);
  // The only error a timer's wait reports is its cancellation.
  if (ec) co_return cancelled();
  co_return Quiet<>{};
}

}  // namespace zimbrel::common
