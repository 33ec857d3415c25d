// A Clock whose time moves only when a test says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/clock.hpp"

namespace zimbrel::testing {

class FakeClock final : public common::Clock {
 public:
  // The monotonic time starts at an arbitrary instant, the wall clock at `wall_start_micros`.
  explicit FakeClock(std::int64_t wall_start_micros = 1'700'000'000'000'000);

  TimePoint now() const override;
  std::int64_t wall_micros() const override;
  // Parks until advance() reaches the deadline; cancellable.
  boost::asio::awaitable<common::Quiet<>> sleep_until_quiet(TimePoint deadline) override;

  // Moves both clocks forward by `d` (>= 0) and wakes every sleeper now due; the woken
  // coroutines resume through their executors. Any thread.
  void advance(Duration d);
  // Sets the wall clock alone, as when the system time is changed.
  void set_wall_micros(std::int64_t micros);

  // Coroutines parked in sleep_until right now.
  std::size_t sleepers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zimbrel::testing
