#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/wake_signal.hpp"
#include "store/change_stamp.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

// Bounds of an idle transfer worker's sleep.
inline constexpr std::chrono::microseconds kShortestIdleWait{10'000};
inline constexpr std::chrono::seconds kLongestIdleWait{60};

enum class WorkWait {
  Shutdown,  // the engine stops: the worker ends
  Woken,     // look for work again
};

// How long an idle worker sleeps at `now`: until `next_due` (the earliest not_before later than
// now in either queue), at least kShortestIdleWait and at most kLongestIdleWait; the longest
// when nothing is due later (or the totals could not be read).
std::chrono::microseconds idle_wait(Micros now, std::optional<Micros> next_due);

// What an idle worker's last look at the queues found: no row it could start at `read_at`, and
// `next_due`, the earliest not_before after it. `how` tells which statements the worker chose
// from what it holds in memory (paused or not, say), so that a look taken one way is never
// trusted for another.
struct IdleLook {
  Micros read_at = 0;
  std::optional<Micros> next_due;
  unsigned how = 0;
};

// The last idle look of a worker, kept so that a worker woken while nothing can have changed
// sleeps again without reading the queues. A row becomes startable by a write (which moves the
// change stamp), by the clock reaching a not_before (next_due), or by a change of what the
// worker holds in memory (`how`); the look holds until one of them happens, or the clock goes
// back.
class KeptIdleLook {
 public:
  // The sleep at `now` when the kept look still holds for `stamp` and `how`; none otherwise, and
  // the look is dropped.
  std::optional<std::chrono::microseconds> wait(const store::ChangeStamp& stamp, unsigned how,
                                                Micros now);
  // Keeps a look that found no row; `stamp` taken before its reads.
  void keep(const store::ChangeStamp& stamp, const IdleLook& look) { kept_.keep(stamp, look); }

 private:
  store::StampedReads<IdleLook> kept_;
};

// The idle wait of both transfer workers: the first of the engine's shutdown, a wake-up of
// `wake` (one stored while the worker was busy ends the wait at once) and `duration` on the
// engine's clock, tried in an order drawn from the engine's randomness. The sleep and the
// registration go when it returns.
boost::asio::awaitable<WorkWait> wait_for_work(const EngineShared& shared,
                                               common::Clock::Duration duration,
                                               common::WakeSignal& wake,
                                               const common::Shutdown& shutdown);

// A worker whose job's outcome the state database refused to record: the row is still due as it
// was, so running it again at once would repeat the job (and its requests and disk changes) in a
// loop while the database stays full or locked. The worker rests instead, for the normal backoff
// of the refusals in a row; a recorded outcome ends the run.
class RefusedOutcomes {
 public:
  // The rest after one more refusal.
  common::Clock::Duration refused(const EngineShared& shared);
  void recorded() { refusals_ = 0; }

 private:
  std::uint32_t refusals_ = 0;
};

// The rest of RefusedOutcomes: only the engine's shutdown ends it early, not a wake-up (the tick
// wakes both workers every 2 s).
boost::asio::awaitable<WorkWait> rest_after_refusal(const EngineShared& shared,
                                                    common::Clock::Duration duration,
                                                    const common::Shutdown& shutdown);

}  // namespace zimbrel::core::engine
