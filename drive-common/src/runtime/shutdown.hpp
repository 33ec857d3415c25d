// The stop signal of a group of tasks: a watched boolean that starts false and, once fired,
// stays true.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/quiet.hpp"

namespace zimbrel::common {

// A cheap handle: copies share one signal, so every task holds its own copy.
class Shutdown {
 public:
  Shutdown();

  // Sets the value to true and wakes every waiter. Firing again changes nothing. Any thread.
  void fire();

  bool is_fired() const;

  // Completes as soon as the signal has fired: at once when it fired before the wait began.
  // Cancellable; a cancelled wait takes nothing away from other waiters.
  boost::asio::awaitable<void> wait() const;
  // wait() that returns Cancelled instead of throwing when cancelled.
  boost::asio::awaitable<Quiet<>> wait_quiet() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zimbrel::common
