// The run loop's actions for a driver that scans by itself: each returns at once and does
// nothing. A driver that needs one to act overrides it.
#pragma once

#include <vector>

#include "engine/loop/engine_actions.hpp"

namespace zimbrel::bench {

// Stands in for the loop's own work when a driver such as the upload benchmark fills the queues
// itself and hands an instance to start_engine. The awaitable overrides are coroutines that finish
// without suspending, while the others complete inside the call. Results are default-constructed
// values, so the loop gets an answer but no scan, listing or reconciling has happened. The class
// holds no state, so calls may come in any order.
class NoActions : public core::engine::EngineActions {
 public:
  void clean_internal_tmp(core::engine::EngineShared&) override {}
  boost::asio::awaitable<core::engine::StepDone> full_pass(const core::engine::EngineContext&,
                                                           core::engine::PassRetry&,
                                                           bool) override {
    // The co_return is what makes this body a coroutine; an empty body would run off its end
    // without producing an awaitable.
    co_return core::engine::StepDone{};
  }
  boost::asio::awaitable<core::engine::StepDone> rescan_and_wake(
      const core::engine::EngineContext&) override {
    co_return core::engine::StepDone{};
  }
  boost::asio::awaitable<core::engine::StepDone> scan_paths(
      const core::engine::EngineContext&, std::vector<core::local::BatchEntry>) override {
    co_return core::engine::StepDone{};
  }
  boost::asio::awaitable<core::engine::StepDone> start_full_scan(
      const core::engine::EngineContext&) override {
    co_return core::engine::StepDone{};
  }
  boost::asio::awaitable<void> run_maintenance(const core::engine::EngineContext&, bool) override {
    co_return;
  }
  boost::asio::awaitable<core::Result<std::vector<core::store::SpaceRow>>>
  list_and_reconcile_spaces(const core::engine::EngineContext&) override {
    // An empty list is returned as a value, not as an error, so the caller sees a listing with no
    // spaces.
    co_return std::vector<core::store::SpaceRow>{};
  }
  boost::asio::awaitable<core::Result<void>> pull_space(const core::engine::EngineContext&,
                                                        const core::Uuid&) override {
    co_return core::Result<void>{};
  }
  core::Result<void> reload_policy_pass(const core::engine::EngineContext&) override { return {}; }
  core::Result<void> dehydrate_queue_task(const core::engine::EngineContext&) override {
    return {};
  }
  core::Result<void> reconcile_leases(const core::engine::EngineContext&, bool) override {
    return {};
  }
  void check_dehydrate_due(const core::engine::EngineContext&) override {}
};

}  // namespace zimbrel::bench
