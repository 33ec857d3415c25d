// The full pass: the space list, every space pulled, a local scan when one is due, the workers
// woken, the index snippets. Every failure is reported, none returned. Its server steps and scans
// go through this object's members, a test's override included.
#include "engine/base/engine_seams.hpp"
#include "engine/base/transfer_wake.hpp"
#include "engine/loop/engine_actions.hpp"
#include "engine/loop/pass_retry.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "engine/pull/space_pull.hpp"
#include "engine/pull/spaces_reconcile.hpp"
#include "search/index_snippets.hpp"

namespace zimbrel::core::engine {

namespace asio = boost::asio;

asio::awaitable<StepDone> EngineActions::full_pass(const EngineContext& context, PassRetry& owed,
                                                   bool scan_after) {
  TransferWake& wake = *context.wake;
  auto spaces = co_await this->list_and_reconcile_spaces(context);
  if (!spaces) {
    owe_pass(owed, context, spaces.error());
    co_await report_error(context, std::move(spaces.error()));
    co_return StepDone{};
  }
  // The server answered: the connection is no longer offline.
  clear_offline(wake);
  set_last_error(wake, std::nullopt);
  bool scan_needed = scan_after;
  bool failed = false;
  for (const store::SpaceRow& space : *spaces) {
    auto pulled = co_await this->pull_space(context, space.id);
    if (!pulled) {
      // Once per pass, however many spaces failed.
      if (!failed) owe_pass(owed, context, pulled.error());
      failed = true;
      co_await report_error(context, std::move(pulled.error()));
    } else if (!space.synced_once) {
      scan_needed = true;
    }
    if (wake.stopped.load(std::memory_order_acquire)) co_return StepDone{};
  }
  StepDone done{.pulled = engine_clock(*context.shared).now(), .scanned = std::nullopt};
  if (scan_needed) done.then(co_await this->start_full_scan(context));
  if (!failed) pass_settled(owed, context, scan_needed);
  done.then(co_await this->rescan_and_wake(context));
  auto snippets = co_await search::sync_index_snippets(context.shared);
  if (!snippets) co_await report_error(context, std::move(snippets.error()));
  co_return done;
}

asio::awaitable<Result<std::vector<store::SpaceRow>>> EngineActions::list_and_reconcile_spaces(
    const EngineContext& context) {
  co_return co_await engine::list_and_reconcile_spaces(*context.shared);
}

asio::awaitable<Result<void>> EngineActions::pull_space(const EngineContext& context,
                                                        const Uuid& space_id) {
  co_return co_await engine::pull_space(*context.shared, space_id);
}

}  // namespace zimbrel::core::engine
