// The run loop's actions as the engine does them.
#pragma once

#include <memory>

#include "engine/loop/engine_actions.hpp"

namespace zimbrel::core::engine {

// Every step the run loop starts, wired to the engine's passes. The server steps
// (list_and_reconcile_spaces, pull_space) are virtual like the rest, so a test can put a fault
// in front of one and keep the others.
class SyncActions : public EngineActions {
 public:
  void clean_internal_tmp(api::EngineShared& shared) override;
  boost::asio::awaitable<void> full_pass(RunLoop& loop, bool scan_after) override;
  boost::asio::awaitable<void> rescan_and_wake(RunLoop& loop) override;
  boost::asio::awaitable<void> scan_paths(RunLoop& loop,
                                          std::vector<local::BatchEntry> batch) override;
  boost::asio::awaitable<void> start_full_scan(RunLoop& loop) override;
  boost::asio::awaitable<void> run_maintenance(RunLoop& loop) override;
  boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
      const EngineContext& context) override;
  boost::asio::awaitable<Result<void>> pull_space(const EngineContext& context,
                                                  const Uuid& space_id) override;
  Result<void> reload_policy_pass(const EngineContext& context) override;
  Result<void> dehydrate_queue_task(const EngineContext& context) override;
  Result<void> reconcile_leases(const EngineContext& context, bool known_none) override;
  void check_dehydrate_due(const EngineContext& context) override;
};

std::shared_ptr<EngineActions> make_sync_actions();

}  // namespace zimbrel::core::engine
