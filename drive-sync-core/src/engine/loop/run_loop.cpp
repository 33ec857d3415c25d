#include "engine/loop/run_loop.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_seams.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/loop/pass_retry.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "runtime/interval.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "store/queue_wake.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
using common::Clock;

// The branches of the selection, in the order tried from the random start.
enum Branch : std::size_t { kShutdown, kCommand, kPushEvent, kPath, kDeadline, kTick, kBranches };

std::size_t random_start(const RunLoop& loop) {
  const auto drawn = engine_random(*loop.context.shared).next_u64();
  return static_cast<std::size_t>(drawn.value_or(0) % kBranches);
}

// Takes back the increments of `handled` commands, never below 0.
void commands_handled(TransferWake& wake, std::uint64_t handled) {
  std::uint64_t n = wake.pending_commands.load(std::memory_order_acquire);
  while (n > 0 && !wake.pending_commands.compare_exchange_weak(n, n - std::min(n, handled))) {
  }
}

// Takes the SyncNows queued right behind a SyncNow just received: all were sent before its
// pass begins, so that one pass answers each. Another command in between keeps its place, and
// so do the SyncNows after it. The count includes the one received.
std::uint64_t take_sync_nows_behind(common::Receiver<EngineCommand>& commands) {
  std::uint64_t taken = 1;
  auto is_sync_now = [](EngineCommand c) { return c == EngineCommand::SyncNow; };
  while (commands.try_receive_if(is_sync_now)) ++taken;
  return taken;
}

// The branches of each turn are quiet waits: all but one lose every turn, and a stop is the
// only cancellation of the selection itself.
template <typename T>
asio::awaitable<common::Quiet<std::optional<T>>> receive_if(bool open, common::Receiver<T>& rx) {
  if (!open) return common::never_quiet<std::optional<T>>();
  return rx.receive_quiet();
}

// Runs a blocking step whose result the loop does not use; an exception ends that step alone.
template <typename F>
asio::awaitable<void> run_ignoring_result(F step) {
  co_await common::spawn_blocking([&] {
    try {
      step();
    } catch (...) {
      // As a task that ended without a result: nothing to report.
    }
  });
}

asio::awaitable<void> start_up(RunLoop& loop) {
  EngineShared& shared = *loop.context.shared;
  co_await run_ignoring_result([&] { loop.actions->clean_internal_tmp(shared); });
  if (works_on_paths(shared)) {
    // Null when it cannot start: local edits are then found by the full scans.
    loop.watcher = co_await common::spawn_blocking(
        [&] { return local::start_watcher(shared.sync_root, shared.add_watch); });
  }
  const Clock::TimePoint now = loop.clock.now();
  loop.last_full_scan = now;
  loop.last_maintenance = now;
  loop.last_full_pass = now;
  loop.last_unwatched_scan = now;
  co_await start_dehydrate_pass(loop);
}

// `count` commands of this kind, received together, handled once.
asio::awaitable<void> handle_command(RunLoop& loop, EngineCommand command, std::uint64_t count) {
  TransferWake& wake = *loop.context.wake;
  wake.busy.store(true);
  switch (command) {
    case EngineCommand::SyncNow:
      (void)co_await common::spawn_blocking(
          [&] { return store::wake_queues(*loop.context.shared->db); });
      co_await run_full_pass(loop, true);
      co_await maintain(loop);
      break;
    case EngineCommand::Reload:
      co_await start_dehydrate_pass(loop);
      break;
    case EngineCommand::Hydrate:
      wake_workers(wake);
      break;
  }
  commands_handled(wake, count);
  wake.busy.store(false);
}

void handle_paths(RunLoop& loop, const std::filesystem::path& first) {
  const Clock::TimePoint now = loop.clock.now();
  loop.debouncer.note_path(first, now);
  while (auto more = loop.watcher->paths().try_receive()) loop.debouncer.note_path(*more, now);
  loop.context.wake->local_changes_pending.store(true);
}

asio::awaitable<void> handle_deadline(RunLoop& loop) {
  TransferWake& wake = *loop.context.wake;
  wake.busy.store(true);
  std::atomic<bool>* watcher_rescan = loop.watcher ? &loop.watcher->rescan_flag() : nullptr;
  std::vector<local::BatchEntry> batch = loop.debouncer.drain(watcher_rescan);
  wake.local_changes_pending.store(loop.debouncer.pending());
  // The full scan of the pass owed for a database error finds these paths too.
  if (!batch.empty() && !waiting_for_database(loop.pass_retry, loop.context)) {
    keep_instants(loop, co_await loop.actions->scan_paths(loop.context, std::move(batch)));
  }
  wake.busy.store(false);
}

// Looks whether the sync root is still the folder the engine started on. A refusal becomes the
// connection's error; when the root is back after a refusal, whether the loop met it or a job
// under way did (a pull or a scan begun before the swap), the error goes, the workers wake and a
// reload and a full pass with a scan find what changed meanwhile.
asio::awaitable<void> look_at_root(RunLoop& loop) {
  TransferWake& wake = *loop.context.wake;
  EngineShared& shared = *loop.context.shared;
  auto refused = co_await common::spawn_blocking([&] { return root_refusal(shared); });
  loop.root_refused = refused.has_value();
  if (refused) {
    set_last_error(wake, refused->text());
    co_return;
  }
  if (!shared.root_refused.exchange(false, std::memory_order_acq_rel)) co_return;
  set_last_error(wake, std::nullopt);
  wake.busy.store(true);
  co_await start_dehydrate_pass(loop);
  co_await run_full_pass(loop, true);
  wake.busy.store(false);
}

// Whether `event` asks for work in the sync root (a pass or a pull).
bool works_in_root(const remote::PushEvent& event) {
  return std::holds_alternative<remote::push::Connected>(event) ||
         std::holds_alternative<remote::push::Message>(event);
}

// A step left out while the root is refused: only what keeps the loop's books. Commands count as
// handled (the pass after the root is back answers them), a connected push channel is noted,
// and the paths due are dropped (that pass's scan finds them).
void refused_turn(RunLoop& loop, std::size_t branch, std::uint64_t commands,
                  const remote::PushEvent* event) {
  TransferWake& wake = *loop.context.wake;
  if (branch == kCommand) commands_handled(wake, commands);
  if (event != nullptr && std::holds_alternative<remote::push::Connected>(*event)) {
    wake.push_connected.store(true);
  }
  if (branch == kDeadline) {
    (void)loop.debouncer.drain(nullptr);
    wake.local_changes_pending.store(loop.debouncer.pending());
  }
}

// Runs one step of the loop unless the Shutdown fires first. A stop cancels the step where it
// waits, so a request in flight or a backoff wait ends at once instead of being awaited (a
// blocking job still runs to its end first). False when the stop cut the step short.
asio::awaitable<bool> unless_stopped(const common::Shutdown& shutdown, asio::awaitable<void> step) {
  auto stop = shutdown.wait_quiet();
  auto raced = common::select(std::move(step), std::move(stop));
  auto ended = co_await std::move(raced);
  co_return ended.index() == 0;
}

}  // namespace

RunLoop::RunLoop(EngineContext ctx, std::shared_ptr<EngineActions> acts)
    : context(std::move(ctx)),
      actions(std::move(acts)),
      clock(engine_clock(*context.shared)),
      debouncer(clock) {}

asio::awaitable<void> report_error(const EngineContext& context, CoreError error) {
  if (error.kind() == CoreError::Kind::Cancelled) co_return;
  co_await common::spawn_blocking([&] { (void)report_engine_error(context, error); });
}

bool elapsed(const common::Clock& clock, common::Clock::TimePoint since,
             std::chrono::seconds period) {
  return std::chrono::floor<std::chrono::seconds>(clock.now() - since) >= period;
}

asio::awaitable<void> tell_report(RunLoop& loop, store::EngineReport report) {
  store::EngineReportFile* file = loop.context.shared->report_file.get();
  if (file == nullptr || report == loop.told) co_return;
  auto written = co_await common::spawn_blocking([&] { return file->write(report); });
  if (written) loop.told = std::move(report);
}

void keep_instants(RunLoop& loop, const StepDone& done) {
  if (done.pulled) loop.last_full_pass = *done.pulled;
  if (done.scanned) loop.last_full_scan = *done.scanned;
}

asio::awaitable<void> run_full_pass(RunLoop& loop, bool scan_after) {
  keep_instants(loop, co_await loop.actions->full_pass(loop.context, loop.pass_retry, scan_after));
}

asio::awaitable<void> maintain(RunLoop& loop) {
  loop.last_maintenance = loop.clock.now();
  co_await loop.actions->run_maintenance(loop.context, loop.reload_flag);
}

asio::awaitable<void> start_dehydrate_pass(RunLoop& loop) {
  const EngineContext& context = loop.context;
  auto pass =
      co_await common::spawn_blocking([&] { return loop.actions->reload_policy_pass(context); });
  loop.reload_flag = true;
  co_await run_ignoring_result([&] { loop.actions->check_dehydrate_due(context); });
  if (!pass) co_await report_error(context, std::move(pass.error()));
  wake_workers(*context.wake);
}

asio::awaitable<void> run_engine_loop(common::Shutdown shutdown, EngineContext context,
                                      common::Receiver<EngineCommand> commands,
                                      common::Receiver<remote::PushEvent> push_events,
                                      std::shared_ptr<EngineActions> actions) {
  RunLoop loop(std::move(context), std::move(actions));
  TransferWake& wake = *loop.context.wake;
  auto starting = unless_stopped(shutdown, start_up(loop));
  if (!co_await std::move(starting)) {
    loop.watcher.reset();
    co_return;
  }
  common::Interval tick(loop.clock, kTickPeriod);
  // A channel found closed and empty stays disabled.
  bool commands_open = true;
  bool push_open = true;
  bool paths_open = loop.watcher != nullptr;

  for (bool first = true;; first = false) {
    if (!first && wake.stopped.load(std::memory_order_acquire)) break;
    const auto deadline = loop.debouncer.next_deadline();
    // Each branch is a named awaitable: GCC 12 mishandles temporaries of a conditional
    // expression inside a co_await.
    auto shutdown_branch = shutdown.wait_quiet();
    auto command_branch = receive_if(commands_open, commands);
    auto push_branch = receive_if(push_open, push_events);
    auto path_branch = paths_open ? loop.watcher->paths().receive_quiet()
                                  : common::never_quiet<std::optional<std::filesystem::path>>();
    auto deadline_branch =
        deadline ? loop.clock.sleep_until_quiet(*deadline) : common::never_quiet<void>();
    auto tick_branch = tick.tick_quiet();
    auto selection = common::select_from(random_start(loop), std::move(shutdown_branch),
                                         std::move(command_branch), std::move(push_branch),
                                         std::move(path_branch), std::move(deadline_branch),
                                         std::move(tick_branch));
    auto chosen = co_await std::move(selection);
    // The step the selection chose, if it has one; null when handled on the spot.
    std::optional<asio::awaitable<void>> step;
    // What a step left out while the root is refused needs (refused_turn).
    std::uint64_t commands_taken = 0;
    std::optional<remote::PushEvent> push_event;
    bool root_work = true;
    switch (chosen.index()) {
      case kShutdown:
        break;
      case kCommand:
        if (auto& command = std::get<kCommand>(chosen)) {
          const std::uint64_t count =
              *command == EngineCommand::SyncNow ? take_sync_nows_behind(commands) : 1;
          commands_taken = count;
          step = handle_command(loop, *command, count);
        } else {
          commands_open = false;
        }
        break;
      case kPushEvent:
        if (auto& event = std::get<kPushEvent>(chosen)) {
          root_work = works_in_root(*event);
          push_event = *event;
          step = handle_push_event(loop, std::move(*event));
        } else {
          push_open = false;
        }
        break;
      case kPath:
        if (auto& path = std::get<kPath>(chosen)) {
          handle_paths(loop, std::move(*path));
        } else {
          paths_open = false;
        }
        break;
      case kDeadline:
        step = handle_deadline(loop);
        break;
      case kTick:
        step = run_tick(loop);
        break;
    }
    if (chosen.index() == kShutdown) break;
    if (!step) continue;
    if (root_work) {
      auto looking = unless_stopped(shutdown, look_at_root(loop));
      if (!co_await std::move(looking)) break;
      if (loop.root_refused) {
        step.reset();
        refused_turn(loop, chosen.index(), commands_taken, push_event ? &*push_event : nullptr);
        store::EngineReport refused_report = live_report(wake);
        co_await tell_report(loop, std::move(refused_report));
        continue;
      }
    }
    auto stepping = unless_stopped(shutdown, std::move(*step));
    if (!co_await std::move(stepping)) break;
    // After every step, so that other processes see what it changed (offline, push, the
    // current error) as soon as the daemon does; busy by the transfers alone.
    store::EngineReport report = live_report(wake);
    co_await tell_report(loop, std::move(report));
  }
  // A step cut short leaves its marks: the engine is not busy any more.
  wake.busy.store(false);
  // A stopped engine's last word stays for others to read; an engine that ends with its process
  // leaves nothing running to report. Named: GCC 12 mishandles the temporaries of a conditional
  // expression inside a co_await.
  store::EngineReport last_word;
  if (wake.stopped.load()) {
    // Its push channel has ended with it, without a Disconnected.
    wake.push_connected.store(false);
    last_word = live_report(wake);
  }
  co_await tell_report(loop, std::move(last_word));
  // The watcher's thread ends first; the debouncer and the receivers go with this frame.
  loop.watcher.reset();
}

}  // namespace zimbrel::core::engine
