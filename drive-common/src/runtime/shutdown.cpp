#include "runtime/shutdown.hpp"

#include <mutex>

#include "runtime/wait_list.hpp"

namespace zimbrel::common {

namespace asio = boost::asio;

struct Shutdown::State {
  mutable std::mutex mu;
  bool fired = false;  // guarded by mu
  detail::WaitList waiters{mu};

  static asio::awaitable<void> wait(std::shared_ptr<State> st);
};

asio::awaitable<void> Shutdown::State::wait(std::shared_ptr<State> st) {
  std::shared_ptr<detail::WaitList> list(st, &st->waiters);
  // Either path means the value is true: it never goes back to false.
  auto park = detail::park_unless(list, [s = st.get()] { return s->fired; });
  co_await std::move(park);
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

asio::awaitable<void> Shutdown::wait() const { return State::wait(state_); }

}  // namespace zimbrel::common
