#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <vector>

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/loop/pass_retry.hpp"
#include "local/debouncer.hpp"
#include "runtime/clock.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// What a step of the actions did that the run loop counts its timers from; the loop keeps the
// instants itself (keep_instants). None: the step did not do that.
struct StepDone {
  // A full pass had pulled every listed space: the fallback pass counts from here.
  std::optional<common::Clock::TimePoint> pulled;
  // The last full local scan began: the hourly scan counts from here.
  std::optional<common::Clock::TimePoint> scanned;

  // Takes the instants a later step reports.
  void then(const StepDone& later);
};

// The work the run loop starts: passes, scans, pulls, the eviction and maintenance jobs. The run
// loop decides when; these do the work. The run loop calls them from its own task (or from the
// blocking pool, for the blocking jobs), one at a time. Every member is virtual so that a test
// can put a double or a fault in front of one and keep the others; a step that runs another one
// calls it through this object, so that such an override is seen there too.
class EngineActions {
 public:
  virtual ~EngineActions() = default;

  // ---- The run loop's start-up.
  // Blocking (run on the blocking pool): removes leftovers of the internal tmp folder.
  virtual void clean_internal_tmp(EngineShared& shared);

  // ---- Steps inside the run-loop task, awaited by it. They report their own failures.
  // The engine's complete pull: list_and_reconcile_spaces (a failure is reported and ends the
  // pass there); the offline state and last error cleared; pull_space of every listed space in
  // order, each failure reported, the pass ending when the engine was stopped meanwhile; the
  // instant it pulled them all; start_full_scan when `scan_after` or a space finished its first
  // sync; rescan_and_wake; the index snippets. `owed` is kept as the pass goes: a failed listing
  // or the first failed pull owes a pass from that instant, and a pass without either settles it
  // after its scan, before the rescan.
  virtual boost::asio::awaitable<StepDone> full_pass(const EngineContext& context, PassRetry& owed,
                                                     bool scan_after);
  // A requested rescan runs now (start_full_scan); both workers are woken in every case.
  virtual boost::asio::awaitable<StepDone> rescan_and_wake(const EngineContext& context);
  // The changed paths, each scanned; a rescan marker among them, or a rescan requested by the
  // scan, runs start_full_scan. Nothing off paths.
  virtual boost::asio::awaitable<StepDone> scan_paths(const EngineContext& context,
                                                      std::vector<local::BatchEntry> batch);
  // A full local scan, and one more for a request that came while it scanned; nothing off
  // paths. Reports the first scan's start.
  virtual boost::asio::awaitable<StepDone> start_full_scan(const EngineContext& context);
  // The maintenance pass, then check_dehydrate_due. `reload_flag`: a Reload pass just ran. The
  // run loop notes its start before calling it.
  virtual boost::asio::awaitable<void> run_maintenance(const EngineContext& context,
                                                       bool reload_flag);

  // ---- Server steps whose failures the caller handles.
  virtual boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
      const EngineContext& context);
  virtual boost::asio::awaitable<Result<void>> pull_space(const EngineContext& context,
                                                          const Uuid& space_id);

  // ---- Blocking jobs; the run loop runs them on the blocking pool.
  virtual Result<void> reload_policy_pass(const EngineContext& context);
  virtual Result<void> dehydrate_queue_task(const EngineContext& context);
  // `known_none`: the tick read no lease row and nothing was written since, so there is none
  // to reconcile or to read; a quiet tick then calls it on its own runtime worker, so it must
  // return at once.
  virtual Result<void> reconcile_leases(const EngineContext& context, bool known_none);
  // Sets dehydrate_requested when dehydrate work is due; its errors are dropped.
  virtual void check_dehydrate_due(const EngineContext& context);
};

}  // namespace zimbrel::core::engine
