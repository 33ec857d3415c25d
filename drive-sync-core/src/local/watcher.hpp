#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "runtime/channel.hpp"

namespace zimbrel::core::local {

// A recursive inotify watch of the sync root, read on a thread of its own. Changed paths arrive
// in `paths()` (at most kPathChannelCapacity wait); lost events set `rescan_flag()`, which the
// debouncer takes at its next drain. Folders created or moved in are watched as their events
// are read; links are never followed, so nothing outside the root is watched; the internal
// ".zimbrel" folder is neither watched nor reported.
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

  // Wakes the thread and joins it; the inotify descriptor is closed only after that, never
  // under a running read. No more paths arrive afterwards. Repeating it does nothing.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts watching `root`. None when it cannot (no inotify, too many instances or watches, a
// missing root); the engine then finds local changes by its full scans only.
std::unique_ptr<Watcher> start_watcher(const std::filesystem::path& root);

}  // namespace zimbrel::core::local
