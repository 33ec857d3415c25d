/*
 * Couples a flag that is only ever set to the list of coroutines parked on it, under one mutex. A
 * waiter tests the flag and parks in one locked step, and fire() sets it and wakes the list in
 * another, so no waiter can park just after the wake and miss it.
 */
#include "runtime/shutdown.hpp"

#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

struct Shutdown::State {
  mutable std::mutex mu;
  bool fired = false;  // guarded by mu
  detail::WaitList waiters{mu};

  static asio::awaitable<Quiet<>> wait(std::shared_ptr<State> st);
};

asio::awaitable<Quiet<>> Shutdown::State::wait(std::shared_ptr<State> st) {
  // Aliasing pointer: it addresses the list but owns the whole State.
  std::shared_ptr<detail::WaitList> list(st, &st->waiters);
  // Ready or woken both mean the value is true: it never goes back to false.
  auto park = detail::park_quiet(list, [s = st.get()] { return s->fired; });
  if (co_await std::move(park) == detail::Resumed::Cancelled) co_return cancelled();
  co_return Quiet<>{};
}

Shutdown::Shutdown() : state_(std::make_shared<State>()) {}

void Shutdown::fire() {
  std::lock_guard lock(state_->mu);
  if (state_->fired) return;
  state_->fired = true;
  state_->waiters.wake_all_locked();
}

bool Shutdown::is_fired() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

asio::awaitable<void> Shutdown::wait() const { return or_throw(State::wait(state_)); }

asio::awaitable<Quiet<>> Shutdown::wait_quiet() const { return State::wait(state_); }

}  // namespace zimbrel::common
