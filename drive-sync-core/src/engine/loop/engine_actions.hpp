#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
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
// blocking pool, for the blocking jobs), one at a time.
class EngineActions {
 public:
  virtual ~EngineActions() = default;

  // ---- The run loop's start-up.
  // Blocking (run on the blocking pool): removes leftovers of the internal tmp folder.
  virtual void clean_internal_tmp(api::EngineShared& shared) = 0;

  // ---- Steps inside the run-loop task, awaited by it. They report their own failures.
  // The full pull; writes loop.last_full_pass when the space list was read.
  virtual boost::asio::awaitable<void> full_pass(RunLoop& loop, bool scan_after) = 0;
  // A requested rescan runs now; both workers are woken in every case.
  virtual boost::asio::awaitable<void> rescan_and_wake(RunLoop& loop) = 0;
  virtual boost::asio::awaitable<void> scan_paths(RunLoop& loop,
                                                  std::vector<local::BatchEntry> batch) = 0;
  // Writes loop.last_full_scan when it scans.
  virtual boost::asio::awaitable<void> start_full_scan(RunLoop& loop) = 0;
  // Writes loop.last_maintenance before its work; reads loop.reload_flag.
  virtual boost::asio::awaitable<void> run_maintenance(RunLoop& loop) = 0;

  // ---- Server steps whose failures the caller handles.
  virtual boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
      const EngineContext& context) = 0;
  virtual boost::asio::awaitable<Result<void>> pull_space(const EngineContext& context,
                                                          const Uuid& space_id) = 0;

  // ---- Blocking jobs; the run loop runs them on the blocking pool.
  virtual Result<void> reload_policy_pass(const EngineContext& context) = 0;
  virtual Result<void> dehydrate_queue_task(const EngineContext& context) = 0;
  // `known_none`: the tick read no lease row and nothing was written since, so there is none
  // to reconcile or to read; a quiet tick then calls it on its own runtime worker, so it must
  // return at once.
  virtual Result<void> reconcile_leases(const EngineContext& context, bool known_none) = 0;
  // Sets dehydrate_requested when dehydrate work is due; its errors are dropped.
  virtual void check_dehydrate_due(const EngineContext& context) = 0;
};

// The actions of a product engine, for every engine a session starts: the engine's own
// (SyncActions). Tests hand their own through the CoreApi's seams.
std::shared_ptr<EngineActions> make_engine_actions();

}  // namespace zimbrel::core::engine
