/*
 * Polls a condition against a steady clock, so changes of the system time don't alter the bound.
 */
#include "eventually.hpp"

#include <thread>

namespace zimbrel::testing {

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound,
                std::chrono::milliseconds poll) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // Asked before the clock is read, so a condition that already holds succeeds even with a zero
  // bound, and one met during the last sleep still counts.
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace zimbrel::testing
