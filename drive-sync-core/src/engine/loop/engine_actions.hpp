#pragma once

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "local/debouncer.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

struct RunLoop;

// The work the run loop starts: passes, scans, pulls, the eviction and maintenance jobs. The run
// loop decides when; these do the work. The run loop calls them from its own task (or from the
// blocking pool, for the blocking jobs), one at a time. Every member is virtual so that a test
// can put a double or a fault in front of one and keep the others.
class EngineActions {
 public:
  virtual ~EngineActions() = default;

  // ---- The run loop's start-up.
  // Blocking (run on the blocking pool): removes leftovers of the internal tmp folder.
  virtual void clean_internal_tmp(api::EngineShared& shared);

  // ---- Steps inside the run-loop task, awaited by it. They report their own failures.
  // The engine's complete pull: list_and_reconcile_spaces (a failure is reported and ends the
  // pass there); the offline state and last error cleared; pull_space of every listed space in
  // order, each failure reported, the pass ending when the engine was stopped meanwhile; the
  // loop's last-pass instant written; start_full_scan when `scan_after` or a space finished its
  // first sync; rescan_and_wake; the index snippets. The server steps and scans go through
  // loop.actions.
  virtual boost::asio::awaitable<void> full_pass(RunLoop& loop, bool scan_after);
  // A requested rescan runs now; both workers are woken in every case.
  virtual boost::asio::awaitable<void> rescan_and_wake(RunLoop& loop);
  virtual boost::asio::awaitable<void> scan_paths(RunLoop& loop,
                                                  std::vector<local::BatchEntry> batch);
  // Writes loop.last_full_scan when it scans.
  virtual boost::asio::awaitable<void> start_full_scan(RunLoop& loop);
  // Writes loop.last_maintenance before its work; reads loop.reload_flag.
  virtual boost::asio::awaitable<void> run_maintenance(RunLoop& loop);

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
