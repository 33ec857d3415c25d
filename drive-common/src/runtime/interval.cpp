#include "runtime/interval.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

Interval::Interval(Clock& clock, Clock::Duration period)
    : clock_(clock), period_(period), next_(clock.now()) {}

asio::awaitable<void> Interval::tick() { return or_throw(tick_quiet()); }

asio::awaitable<Quiet<>> Interval::tick_quiet() {
  const Clock::TimePoint due = next_;
  auto sleep = clock_.sleep_until_quiet(due);
  if (!co_await std::move(sleep)) co_return cancelled();
  // A sleep woken just as its select was lost comes back normally: take nothing then.
  if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) co_return cancelled();
  next_ = std::max(due, clock_.now()) + period_;
  co_return Quiet<>{};
}

}  // namespace zimbrel::common
