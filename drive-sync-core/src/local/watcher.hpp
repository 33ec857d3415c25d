#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "local/add_watch.hpp"
#include "runtime/channel.hpp"

namespace zimbrel::core::local {

// A recursive inotify watch of the sync root, read on a thread of its own. Changed paths arrive
// in `paths()` (at most kPathChannelCapacity wait); lost events set `rescan_flag()`, which the
// debouncer takes at its next drain. Folders created or moved in are watched as their events
// are read; links are never followed, so nothing outside the root is watched; the internal
// ".zimbrel" folder is neither watched nor reported. A folder refused a watch (out of watches)
// stays without one until a retry, or a watch that goes, lets it have one; every watch added
// is kept meanwhile.
class Watcher {
 public:
  struct Impl;

  explicit Watcher(std::unique_ptr<Impl> impl);
  // Stops the thread (see stop); the path channel then closes.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // The run loop's end of the path channel.
  common::Receiver<std::filesystem::path>& paths();
  std::atomic<bool>& rescan_flag();

  // The folders that have no watch, each with everything below it: a watch was refused (at the
  // per-user limit of watches, or otherwise). Any thread.
  std::vector<std::filesystem::path> unwatched() const;
  // Whether some folder has no watch because the per-user limit of watches was reached.
  bool at_watch_limit() const;
  // Asks the thread to try the unwatched folders again. Each one it can watch now arrives as a
  // changed path, so that a scan catches up with what changed in it meanwhile. Any thread.
  void retry_unwatched();

  // Wakes the thread and joins it; the inotify descriptor is closed only after that, never
  // under a running read. No more paths arrive afterwards. Repeating it does nothing.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts watching `root`. None when it cannot (no inotify, too many instances, a root that is
// not a folder); the engine then finds local changes by its full scans only. Folders refused a
// watch, the root too, are listed by unwatched(). `add_watch` null: the system's
// inotify_add_watch; tests refuse watches through it.
std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root, AddWatch add_watch = {});

}  // namespace zimbrel::core::local
