// Scans, maintenance and the blocking jobs of the run loop. The full pass is in full_pass.cpp.
#include "engine/loop/engine_actions.hpp"

#include <algorithm>
#include <utility>

#include "engine/base/engine_seams.hpp"
#include "engine/base/transfer_wake.hpp"
#include "engine/eviction/dehydrate_pass.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "engine/eviction/maintenance.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "engine/scan/changed_paths.hpp"
#include "engine/scan/full_scan_blocking.hpp"
#include "engine/staged/staged_files.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// What a scan left aside or renamed is the status's error too, naming the path, until a pass
// clears it; a failure of the scan itself is reported after it.
void show_what_was_told(const EngineContext& context) {
  if (auto line = context.shared->told.take_latest()) {
    set_last_error(*context.wake, std::move(line));
  }
}

asio::awaitable<void> full_scan_reported(const EngineContext& context) {
  auto scanned = co_await full_scan_blocking(*context.shared);
  show_what_was_told(context);
  if (!scanned) co_await report_error(context, std::move(scanned.error()));
}

}  // namespace

void StepDone::then(const StepDone& later) {
  if (later.pulled) pulled = later.pulled;
  if (later.scanned) scanned = later.scanned;
}

void EngineActions::clean_internal_tmp(EngineShared& shared) { engine::clean_internal_tmp(shared); }

// The scans it runs go through start_full_scan, a test's override included.
asio::awaitable<StepDone> EngineActions::rescan_and_wake(const EngineContext& context) {
  StepDone done;
  if (context.shared->rescan_requested.exchange(false))
    done = co_await this->start_full_scan(context);
  wake_workers(*context.wake);
  co_return done;
}

// The full scans it runs go through start_full_scan, a test's override included.
asio::awaitable<StepDone> EngineActions::scan_paths(const EngineContext& context,
                                                    std::vector<local::BatchEntry> batch) {
  EngineShared& shared = *context.shared;
  if (!works_on_paths(shared)) co_return StepDone{};
  const bool rescan = std::any_of(batch.begin(), batch.end(), [](const local::BatchEntry& e) {
    return e.kind == local::BatchKind::Rescan;
  });
  if (rescan) co_return co_await this->start_full_scan(context);
  // Borrowed by reference: GCC 12 destroys what a lambda temporary in a co_await captures by
  // value twice.
  auto scanned =
      co_await common::spawn_blocking([&] { return scan_changed_paths(shared, std::move(batch)); });
  show_what_was_told(context);
  if (!scanned) co_await report_error(context, std::move(scanned.error()));
  StepDone done;
  if (shared.rescan_requested.exchange(false)) done = co_await this->start_full_scan(context);
  wake_workers(*context.wake);
  co_return done;
}

asio::awaitable<StepDone> EngineActions::start_full_scan(const EngineContext& context) {
  EngineShared& shared = *context.shared;
  if (!works_on_paths(shared)) co_return StepDone{};
  const StepDone done{.pulled = std::nullopt, .scanned = engine_clock(shared).now()};
  co_await full_scan_reported(context);
  // A request that came while it scanned gets exactly one more scan.
  if (shared.rescan_requested.exchange(false)) co_await full_scan_reported(context);
  wake_workers(*context.wake);
  co_return done;
}

// The check after it goes through check_dehydrate_due, a test's override included.
asio::awaitable<void> EngineActions::run_maintenance(const EngineContext& context,
                                                     bool reload_flag) {
  EngineShared& shared = *context.shared;
  auto done = co_await common::spawn_blocking(
      [&] { return maintenance_task(shared, reload_flag, context.shutdown); });
  co_await common::spawn_blocking([&] { this->check_dehydrate_due(context); });
  if (!done) co_await report_error(context, std::move(done.error()));
}

Result<void> EngineActions::reload_policy_pass(const EngineContext& context) {
  return engine::reload_policy_pass(*context.shared, context.shutdown);
}

Result<void> EngineActions::dehydrate_queue_task(const EngineContext& context) {
  return engine::dehydrate_queue_task(*context.shared, context.shutdown);
}

Result<void> EngineActions::reconcile_leases(const EngineContext& context, bool known_none) {
  if (known_none) return {};
  return engine::reconcile_leases(*context.shared);
}

void EngineActions::check_dehydrate_due(const EngineContext& context) {
  engine::check_dehydrate_due(context);
}

}  // namespace zimbrel::core::engine
