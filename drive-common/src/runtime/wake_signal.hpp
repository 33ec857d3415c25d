// A wake-up signal: one notify() wakes one waiter; a notify with nobody waiting is stored, and
// several such notifies store only one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "runtime/quiet.hpp"

namespace zimbrel::common {

class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Hands one wake-up to the longest-waiting waiter, or stores it when nobody waits (a stored
  // wake-up stays stored, so repeated notifies store one). Any thread.
  void notify();

  // Completes when this waiter is handed a wake-up, at once when one is stored (consuming it).
  // Cancellable: a waiter cancelled before it resumed passes its wake-up on to the next waiter or
  // stores it, so a select branch that loses never swallows a notify. The signal may be destroyed
  // while a wait is pending; the wait then never completes unless cancelled.
  boost::asio::awaitable<void> wait();
  // wait() that returns Cancelled instead of throwing when cancelled.
  boost::asio::awaitable<Quiet<>> wait_quiet();

  // Whether a wake-up is stored now, so that the next wait completes at once unless another
  // waiter takes it first. Any thread.
  bool has_stored() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zimbrel::common
