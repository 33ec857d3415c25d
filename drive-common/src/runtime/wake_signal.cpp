#include "runtime/wake_signal.hpp"

#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

struct WakeSignal::State {
  std::mutex mu;
  bool stored = false;  // guarded by mu; never true while someone is parked
  detail::WaitList waiters{mu};

  void notify() {
    std::lock_guard lock(mu);
    if (!waiters.wake_one_locked()) stored = true;
  }

  static asio::awaitable<Quiet<>> wait(std::shared_ptr<State> st);
};

asio::awaitable<Quiet<>> WakeSignal::State::wait(std::shared_ptr<State> st) {
  std::shared_ptr<detail::WaitList> list(st, &st->waiters);
  for (;;) {
    auto park = detail::park_quiet(list, [s = st.get()] { return s->stored; });
    auto how = co_await std::move(park);
    if (how == detail::Resumed::Cancelled) co_return cancelled();
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
      // A wake-up handed to a waiter that will not act on it goes to the next one.
      if (how == detail::Resumed::Woken) st->notify();
      co_return cancelled();
    }
    if (how == detail::Resumed::Woken) co_return Quiet<>{};
    std::lock_guard lock(st->mu);
    if (st->stored) {
      st->stored = false;
      co_return Quiet<>{};
    }
    // Another waiter took the stored wake-up first: park again.
  }
}

WakeSignal::WakeSignal() : state_(std::make_shared<State>()) {}

void WakeSignal::notify() { state_->notify(); }

asio::awaitable<void> WakeSignal::wait() { return or_throw(State::wait(state_)); }

asio::awaitable<Quiet<>> WakeSignal::wait_quiet() { return State::wait(state_); }

bool WakeSignal::has_stored() const {
  std::lock_guard lock(state_->mu);
  return state_->stored;
}

}  // namespace zimbrel::common
