#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/base/engine_command.hpp"
#include "engine/base/engine_context.hpp"
#include "engine/base/engine_status.hpp"
#include "engine/loop/engine_actions.hpp"
#include "engine/loop/pass_retry.hpp"
#include "events/status_snapshot.hpp"
#include "local/debouncer.hpp"
#include "local/watcher.hpp"
#include "remote/push_event.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown.hpp"
#include "store/change_stamp.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

// What the tick last read of the eviction state: whether a lease row (open or committed) exists
// and, with none, the earliest not_before of the dehydrate queue.
struct EvictionReads {
  bool leases = false;
  std::optional<Micros> dehydrate_due;
};

// The run loop's own state, one per engine, touched only by the run-loop task. The actions it
// awaits get the engine's context and return what they did (StepDone), which the loop keeps; the
// full pass alone writes a field, the retry book it keeps as it goes.
struct RunLoop {
  RunLoop(EngineContext context, std::shared_ptr<EngineActions> actions);

  // Constant after construction.
  const EngineContext context;
  const std::shared_ptr<EngineActions> actions;
  common::Clock& clock;  // the engine's clock (its RemoteClient's)

  std::unique_ptr<local::Watcher> watcher;  // none: local edits are found by full scans only
  local::Debouncer debouncer;
  // Monotonic instants of the last full local scan, maintenance pass and full pass.
  common::Clock::TimePoint last_full_scan{};
  common::Clock::TimePoint last_maintenance{};
  common::Clock::TimePoint last_full_pass{};
  // When the folders without a watch were last scanned, and whether the watch limit has been
  // reported since some folder lost its watch to it.
  common::Clock::TimePoint last_unwatched_scan{};
  bool watch_limit_reported = false;
  // "PRAGMA data_version" when the commands table was last read.
  std::optional<std::int64_t> last_data_version;
  // The status last handed to the event sink, and what its database reads gave.
  std::optional<events::StatusSnapshot> last_status;
  StatusReadCache status_reads;
  // Kept while the database is unchanged: an idle tick reads only the data version.
  store::StampedReads<EvictionReads> eviction_reads;
  // The pass a failure left owed; the tick runs it when due, whatever the push channel does.
  PassRetry pass_retry;
  // Set by start_dehydrate_pass; taken by the tick, read by run_maintenance.
  bool reload_flag = false;
  // What the engine's report file holds (EngineReportFile::open left it empty).
  store::EngineReport told;
  // Set when the status handed on leaves Syncing (or is the first and not Syncing); taken at the
  // tick's end, which then gives memory back once.
  bool went_idle = false;
  // The sync root is not the folder the engine started on (root_guard.hpp): no step works in it.
  bool root_refused = false;
};

// The second task of an engine and the one that decides what it does next: waits on the
// Shutdown, the commands, the push events, the watcher's paths, the debounce deadline and a
// 2-second tick, and awaits whatever it starts. Returns when the Shutdown fires or the engine is
// stopped, dropping its receivers (which closes both channels for their senders). Runs on a
// runtime worker thread; never fails.
boost::asio::awaitable<void> run_engine_loop(common::Shutdown shutdown, EngineContext context,
                                             common::Receiver<EngineCommand> commands,
                                             common::Receiver<remote::PushEvent> push_events,
                                             std::shared_ptr<EngineActions> actions);

// Writes the engine's live facts to its report file when they differ from what it holds; a
// failed write is tried again after the next step. Nothing without a report file.
boost::asio::awaitable<void> tell_report(RunLoop& loop, store::EngineReport report);

// Keeps the instants a step of the actions reports: the last full pass's and full scan's.
void keep_instants(RunLoop& loop, const StepDone& done);

// The full pass with the loop's retry book, its instants kept.
boost::asio::awaitable<void> run_full_pass(RunLoop& loop, bool scan_after);

// The maintenance pass: its start noted, then run_maintenance with the reload flag.
boost::asio::awaitable<void> maintain(RunLoop& loop);

// The settings-driven pass after a start or a reload: reload_policy_pass on the blocking pool,
// the reload flag set, check_dehydrate_due, its failure reported, both workers woken.
boost::asio::awaitable<void> start_dehydrate_pass(RunLoop& loop);

}  // namespace zimbrel::core::engine
