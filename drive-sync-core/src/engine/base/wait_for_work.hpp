#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown.hpp"
#include "runtime/wake_signal.hpp"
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

// The idle wait of both transfer workers: the first of the engine's shutdown, a wake-up of
// `wake` (one stored while the worker was busy ends the wait at once) and `duration` on the
// engine's clock, tried in an order drawn from the engine's randomness. The sleep and the
// registration go when it returns.
boost::asio::awaitable<WorkWait> wait_for_work(const api::EngineShared& shared,
                                               common::Clock::Duration duration,
                                               common::WakeSignal& wake,
                                               const common::Shutdown& shutdown);

}  // namespace zimbrel::core::engine
