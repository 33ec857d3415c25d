/*
 * Decides how long an idle transfer worker sleeps, and runs that sleep as a race against shutdown
 * and, in the ordinary wait, a wake-up. A kept look at the queues spares reading them while it
 * still holds. A refused database write leads to a rest that follows the backoff instead.
 */
#include "engine/base/wait_for_work.hpp"

#include <algorithm>
#include <limits>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_seams.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::engine {

std::chrono::microseconds idle_wait(Micros now, std::optional<Micros> next_due) {
  const std::chrono::microseconds longest = kLongestIdleWait;
  // A due time already reached gives the longest wait, not zero, so it cannot make the worker
  // spin.
  if (!next_due || *next_due <= now) return longest;
  // Both are clamped timestamps, so the difference cannot overflow.
  const std::chrono::microseconds until(*next_due - now);
  // A row due in 3 ms waits 10 ms, one due in 5 s waits 5 s, one due in 2 min waits 60 s.
  return std::clamp(until, kShortestIdleWait, longest);
}

std::optional<std::chrono::microseconds> KeptIdleLook::wait(const store::ChangeStamp& stamp,
                                                            unsigned how, Micros now) {
  const IdleLook& look = kept_.reads;
  if (kept_.hold(stamp) && look.how == how && now >= look.read_at &&
      (!look.next_due || now < *look.next_due)) {
    return idle_wait(now, look.next_due);
  }
  kept_.drop();
  return std::nullopt;
}

boost::asio::awaitable<WorkWait> wait_for_work(const EngineShared& shared,
                                               common::Clock::Duration duration,
                                               common::WakeSignal& wake,
                                               const common::Shutdown& shutdown) {
  // A failed draw counts as 0: the wait still happens, with a fixed order.
  const std::size_t first = engine_random(shared).next_u64().value_or(0) % 3;
  // Quiet waits: two of them lose every time.
  auto stop = shutdown.wait_quiet();
  auto woken = wake.wait_quiet();
  auto slept = engine_clock(shared).sleep_for_quiet(duration);
  auto raced = common::select_from(first, std::move(stop), std::move(woken), std::move(slept));
  auto which = co_await std::move(raced);
  // Index 0 stands for `stop` by its place in the argument list, so the arguments must keep their
  // order. A finished sleep and a wake-up both come back as Woken.
  co_return which.index() == 0 ? WorkWait::Shutdown : WorkWait::Woken;
}

common::Clock::Duration RefusedOutcomes::refused(const EngineShared& shared) {
  const RetryDelay delay = normal_backoff(shared, refusals_);
  // The delay above used the count before this refusal, so the first of a run is computed with 0.
  // The count stops at its maximum, since wrapping to 0 would start the backoff over.
  if (refusals_ < std::numeric_limits<std::uint32_t>::max()) ++refusals_;
  // Never shorter than the shortest idle wait; the cap keeps it within the clock's range.
  const auto capped = std::min<RetryDelay>(delay, kParkingDelay);
  return std::max<common::Clock::Duration>(
      std::chrono::duration_cast<common::Clock::Duration>(capped), kShortestIdleWait);
}

boost::asio::awaitable<WorkWait> rest_after_refusal(const EngineShared& shared,
                                                    common::Clock::Duration duration,
                                                    const common::Shutdown& shutdown) {
  const std::size_t first = engine_random(shared).next_u64().value_or(0) % 2;
  auto stop = shutdown.wait_quiet();
  auto slept = engine_clock(shared).sleep_for_quiet(duration);
  auto raced = common::select_from(first, std::move(stop), std::move(slept));
  auto which = co_await std::move(raced);
  co_return which.index() == 0 ? WorkWait::Shutdown : WorkWait::Woken;
}

}  // namespace zimbrel::core::engine
