// The folders the watcher could not watch: scanned on a short period instead, until they can be.

#include "engine/loop/run_loop_steps.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr std::string_view kWatchLimitText =
    "some folders cannot be watched for changes: the limit of inotify watches "
    "(fs.inotify.max_user_watches) is reached; they are scanned every minute until the limit is "
    "raised (for example: sudo sysctl fs.inotify.max_user_watches=524288)";

}  // namespace

void look_after_unwatched(RunLoop& loop) {
  local::Watcher* watcher = loop.watcher.get();
  if (watcher == nullptr) return;
  const EngineShared& shared = *loop.context.shared;
  if (!watcher->at_watch_limit()) {
    loop.watch_limit_reported = false;
  } else if (!loop.watch_limit_reported) {
    loop.watch_limit_reported = true;
    shared.events->current()->problem(shared.connection_id, events::ProblemKind::Other,
                                      kWatchLimitText);
  }
  if (!elapsed(loop.clock, loop.last_unwatched_scan, kUnwatchedScanAfter)) return;
  const common::Clock::TimePoint now = loop.clock.now();
  loop.last_unwatched_scan = now;
  const std::vector<std::filesystem::path> unwatched = watcher->unwatched();
  if (unwatched.empty()) return;
  watcher->retry_unwatched();
  for (const std::filesystem::path& folder : unwatched) {
    // The root has no path of its own to scan: the whole of it is.
    if (folder == shared.sync_root) {
      loop.debouncer.request_rescan();
    } else {
      loop.debouncer.note_path(folder, now);
    }
  }
  loop.context.wake->local_changes_pending.store(true);
}

}  // namespace zimbrel::core::engine
