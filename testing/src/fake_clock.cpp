/*
 * Keeps a monotonic and a wall time that move by hand, and parks sleeping coroutines until
 * advance() reaches their deadlines. Times and wait list sit in one shared state under one mutex.
 */
#include "fake_clock.hpp"

#include <cassert>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::testing {

namespace asio = boost::asio;

struct FakeClock::State {
  mutable std::mutex mu;
  // Guarded by mu:
  TimePoint now{std::chrono::hours(1000)};
  std::int64_t wall;
  common::detail::WaitList sleepers{mu};

  explicit State(std::int64_t w) : wall(w) {}

  static asio::awaitable<common::Quiet<>> sleep(std::shared_ptr<State> st, TimePoint deadline);
};

asio::awaitable<common::Quiet<>> FakeClock::State::sleep(std::shared_ptr<State> st,
                                                         TimePoint deadline) {
  // Points at the list but shares ownership of the whole State, so the list and its mutex outlive
  // a FakeClock destroyed during the sleep.
  std::shared_ptr<common::detail::WaitList> list(st, &st->sleepers);
  // Sleepers are tagged with their deadline; advance() wakes exactly the due ones.
  auto park = common::detail::park_quiet(
      list, [s = st.get(), deadline] { return s->now >= deadline; },
      deadline.time_since_epoch().count());
  if (co_await std::move(park) == common::detail::Resumed::Cancelled) co_return common::cancelled();
  co_return common::Quiet<>{};
}

FakeClock::FakeClock(std::int64_t wall_start_micros)
    : state_(std::make_shared<State>(wall_start_micros)) {}

FakeClock::TimePoint FakeClock::now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::int64_t FakeClock::wall_micros() const {
  std::lock_guard lock(state_->mu);
  return state_->wall;
}

asio::awaitable<common::Quiet<>> FakeClock::sleep_until_quiet(TimePoint deadline) {
  // Passes the state by value, so the sleep doesn't depend on this object.
  return State::sleep(state_, deadline);
}

void FakeClock::advance(Duration d) {
  assert(d >= Duration::zero());
  std::lock_guard lock(state_->mu);
  state_->now += d;
  // The wall clock counts whole microseconds; any finer part of `d` is cut from its step.
  state_->wall += std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  // Must be in the same ticks as the tag given in sleep(). With sleepers due in 5 s and 10 s,
  // advancing by 7 s wakes the first alone.
  auto now = state_->now.time_since_epoch().count();
  state_->sleepers.wake_if_locked([now](std::int64_t deadline) { return deadline <= now; });
}

void FakeClock::set_wall_micros(std::int64_t micros) {
  std::lock_guard lock(state_->mu);
  // Wakes no one, since deadlines are measured on the monotonic time.
  state_->wall = micros;
}

std::size_t FakeClock::sleepers() const {
  std::lock_guard lock(state_->mu);
  return state_->sleepers.size_locked();
}

}  // namespace zimbrel::testing
