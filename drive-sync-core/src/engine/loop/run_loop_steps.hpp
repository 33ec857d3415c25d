// The branches of the run loop, each in its own file; used by run_loop.cpp only.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>

#include "engine/loop/run_loop.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

inline constexpr std::chrono::seconds kTickPeriod{2};
inline constexpr std::chrono::seconds kFallbackPassAfter{60};
inline constexpr std::chrono::seconds kMaintenanceAfter{300};
inline constexpr std::chrono::seconds kFullScanAfter{3600};
inline constexpr std::chrono::seconds kUnwatchedScanAfter{60};

// report_engine_error on the blocking pool (it may take the StateDb lock, call the event sink
// and remove the device token), with no lock of the caller held.
boost::asio::awaitable<void> report_error(const EngineContext& context, CoreError error);

// Whether the connection's adapter works on paths; false without an adapter.
inline bool works_on_paths(const EngineShared& shared) {
  return shared.adapter && shared.adapter->works_on_paths();
}

// Whole seconds from `since` to the clock's now reach `period`.
bool elapsed(const common::Clock& clock, common::Clock::TimePoint since,
             std::chrono::seconds period);

// Branch 2: one push event, handled to its end.
boost::asio::awaitable<void> handle_push_event(RunLoop& loop, remote::PushEvent event);

// A tick's step: reports the watch limit once when it is reached and, every
// kUnwatchedScanAfter, notes the folders without a watch for a scan and has the watcher try them
// again.
void look_after_unwatched(RunLoop& loop);

// Branch 5: the tick's steps, in order.
boost::asio::awaitable<void> run_tick(RunLoop& loop);

}  // namespace zimbrel::core::engine
