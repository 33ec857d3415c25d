#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_shared.hpp"
#include "engine/transfer_wake.hpp"
#include "local/debouncer.hpp"
#include "local/watcher.hpp"

namespace zimbrel::common {
class Clock;
}

namespace zimbrel::core::engine {

// The run loop's side of local edits: the watcher of the sync root and the debouncer of its
// paths. Owned by the run loop and used by it alone.
class LocalChanges {
 public:
  using TimePoint = local::Debouncer::TimePoint;

  // Starts the watcher on the sync root only when the adapter works on paths; without one (or
  // when it cannot start) edits are found by the full scans alone. `clock` must outlive this.
  LocalChanges(const api::EngineShared& shared, const common::Clock& clock);

  bool works_on_paths() const { return works_on_paths_; }
  // None without a watcher: the loop's changed-path branch is then never ready.
  local::Watcher* watcher() { return watcher_.get(); }

  // A path arrived from the watcher: notes it and every path already waiting in the channel at
  // the current instant, and sets local_changes_pending. No pass starts; `busy` is not touched.
  void note_arrived(const std::filesystem::path& first, TransferWake& wake);
  // A changed-path command row (kind 4): noted alike when the adapter works on paths and the
  // row has an argument; false when it is ignored.
  bool note_command(const std::optional<std::string>& arg, TransferWake& wake);
  // When the loop's debounce branch is next ready; none disables it.
  std::optional<TimePoint> deadline() const { return debouncer_.next_deadline(); }
  // What is due, with the watcher's rescan flag taken; local_changes_pending follows what still
  // waits. The loop holds `busy` around it and hands a non-empty batch to the scan.
  std::vector<local::BatchEntry> drain(TransferWake& wake);
  // The tick's check: clears local_changes_pending when nothing waits any more.
  void clear_pending_if_idle(TransferWake& wake) const;
  // The loop's end: stops the watcher (its thread is joined before its descriptor closes).
  void stop();

  const local::Debouncer& debouncer() const { return debouncer_; }

 private:
  const common::Clock& clock_;
  const bool works_on_paths_;
  std::unique_ptr<local::Watcher> watcher_;
  local::Debouncer debouncer_;
};

}  // namespace zimbrel::core::engine
