/*
 * Gathers changed paths from the watcher and from command rows in one debouncer and hands out
 * those that have come due. Noting a path raises local_changes_pending, and a drain sets it again
 * from what the debouncer still holds, so paths not yet due keep it raised.
 */
#include "engine/local_changes.hpp"

#include "runtime/clock.hpp"

namespace zimbrel::core::engine {

// Members initialise in declaration order, so works_on_paths_ is settled before the watcher's
// initialiser reads it.
LocalChanges::LocalChanges(const api::EngineShared& shared, const common::Clock& clock)
    : clock_(clock),
      works_on_paths_(shared.adapter != nullptr && shared.adapter->works_on_paths()),
      watcher_(works_on_paths_ ? local::start_watcher(shared.sync_root) : nullptr),
      debouncer_(clock) {}

void LocalChanges::note_arrived(const std::filesystem::path& first, TransferWake& wake) {
  debouncer_.note_path(first, clock_.now());
  if (watcher_) {
    while (auto more = watcher_->paths().try_receive()) debouncer_.note_path(*more, clock_.now());
  }
  wake.local_changes_pending.store(true);
}

bool LocalChanges::note_command(const std::optional<std::string>& arg, TransferWake& wake) {
  if (!works_on_paths_ || !arg) return false;
  debouncer_.note_path(*arg, clock_.now());
  wake.local_changes_pending.store(true);
  return true;
}

std::vector<local::BatchEntry> LocalChanges::drain(TransferWake& wake) {
  // Without a watcher there is no rescan flag to pass.
  auto batch = debouncer_.drain(watcher_ ? &watcher_->rescan_flag() : nullptr);
  wake.local_changes_pending.store(debouncer_.pending());
  return batch;
}

void LocalChanges::clear_pending_if_idle(TransferWake& wake) const {
  if (wake.local_changes_pending.load() && !debouncer_.pending()) {
    wake.local_changes_pending.store(false);
  }
}

void LocalChanges::stop() {
  if (watcher_) watcher_->stop();
}

}  // namespace zimbrel::core::engine
