#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace zimbrel::core::remote {

using Nanos = std::chrono::nanoseconds;

// Spaces out one family of a connection's attempts after failures. Open (no deadline, no
// failures) when new; a transient failure closes it until now plus a fully jittered,
// exponentially growing delay that never undercuts the server's Retry-After; a reset opens it
// again. The mutex is held only to read or update the state, never across a wait or a send.
class Backoff {
 public:
  // The clock times the gate's deadlines and waits; `random` draws the jitter.
  Backoff(std::shared_ptr<common::Clock> clock, std::shared_ptr<common::Random> random)
      : clock_(std::move(clock)), random_(std::move(random)) {}
  Backoff(const Backoff&) = delete;
  Backoff& operator=(const Backoff&) = delete;

  struct State {
    std::optional<common::Clock::TimePoint> until;  // none: open
    std::uint32_t failures = 0;                     // transient failures since the last reset
  };
  State state() const;

  // Tests only: puts the gate in a given state.
  void TEST_set_state(State state);

  common::Clock& clock() const { return *clock_; }
  common::Random& random() const { return *random_; }

 private:
  friend boost::asio::awaitable<void> backoff_wait(const Backoff& gate);
  friend Nanos backoff_on_failure(Backoff& gate, Nanos base, Nanos cap,
                                  std::optional<std::chrono::seconds> retry_after);
  friend void backoff_reset(Backoff& gate);

  // Constant after construction.
  const std::shared_ptr<common::Clock> clock_;
  const std::shared_ptr<common::Random> random_;

  mutable std::mutex mu_;
  State state_;  // guarded by mu_
};

// Completes once the deadline the gate has now has passed (at once when it is open or the
// deadline is past). A later change of the gate does not move a wait already begun. Cancelled
// with its coroutine (throws operation_aborted, as every sleep does).
boost::asio::awaitable<void> backoff_wait(const Backoff& gate);

// Records one transient failure and returns the delay chosen: a random duration from 0 to
// min(base * 2^min(failures - 1, 32), cap) inclusive, or `retry_after` when that is longer.
// The deadline becomes now + delay unless it already lies later: it never moves earlier.
Nanos backoff_on_failure(Backoff& gate, Nanos base, Nanos cap,
                         std::optional<std::chrono::seconds> retry_after = std::nullopt);

// Opens the gate: no deadline, no failures.
void backoff_reset(Backoff& gate);

// The jitter ceiling after `failures` failures in a row (>= 1): min(base * 2^min(failures -
// 1, 32), cap) in nanoseconds, computed in 128 bits, limited to 2^64 - 1. Negative durations
// count as 0. The push channel applies it to a counter of its own.
std::uint64_t backoff_ceiling_nanos(std::uint32_t failures, Nanos base, Nanos cap);

// A random number below `n` (n > 0), or the unreduced 64-bit number for n = 0. When the random
// source fails, the wall clock's nanoseconds since 1970 stand in (0 before 1970).
std::uint64_t backoff_random(common::Random& random, const common::Clock& clock, std::uint64_t n);

// `base` + `d` without overflow: limited to the largest time point.
common::Clock::TimePoint saturating_add(common::Clock::TimePoint base, Nanos d);

}  // namespace zimbrel::core::remote
