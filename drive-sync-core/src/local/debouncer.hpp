#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zimbrel::common {
class Clock;
}

namespace zimbrel::core::local {

// How long a path must be quiet before it is scanned.
inline constexpr std::chrono::milliseconds kDebounceDelay{500};
// How long a path that never falls quiet waits at most: a file written without pause is scanned
// as it is then, and again after as long.
inline constexpr std::chrono::seconds kDebounceLongestWait{60};
// Bounds of the debouncer: beyond them it degrades to folder scans, then to one full scan.
inline constexpr std::size_t kMaxWaitingPaths = 4096;
inline constexpr std::size_t kMaxWaitingFolders = 64;
inline constexpr std::size_t kMaxHeldBackPaths = 4096;

enum class BatchKind : std::uint8_t {
  Path = 0,    // this path was quiet for the debounce delay
  Folder = 1,  // something changed in this folder while the path map was full
  Rescan = 2,  // scan the whole sync root (no path)
};

struct BatchEntry {
  BatchKind kind = BatchKind::Path;
  std::filesystem::path path;

  friend bool operator==(const BatchEntry&, const BatchEntry&) = default;
};

// Holds changed paths until they have been quiet for kDebounceDelay, or have waited
// kDebounceLongestWait since their first event, and hands them out as a batch for the scan. Paths
// are the watcher's absolute paths or a command row's text, unchanged. Owned and used by the run
// loop alone: not thread-safe.
class Debouncer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `clock` gives the monotonic time of drains and immediate deadlines; it must outlive this.
  explicit Debouncer(const common::Clock& clock) : clock_(clock) {}

  // Notes an event for `path` at `instant`; a path already waiting starts its quiet period
  // again (its longest wait still counts from its first event). Ignored while a rescan is pending.
  // With the path map full the path's parent folder is noted instead, and with the folder set full
  // a rescan is requested.
  void note_path(const std::filesystem::path& path, TimePoint instant);
  // A full scan is pending from now; the waiting paths and folders are dropped (they are part of
  // it). The held-back paths stay.
  void request_rescan();
  // When the next drain is due: the earliest a waiting path falls due (quiet for the delay, or
  // waiting the longest wait); now when only folders or a rescan wait; none when nothing waits.
  std::optional<TimePoint> next_deadline() const;
  // Takes what is due, reading the clock once. A set `watcher_rescan` flag (taken) turns the
  // batch into one rescan entry; so does an overflow of the held-back paths. A path that no
  // longer exists is held back once: left out now and noted again to fall due one delay later.
  // `watcher_rescan` may be null (no watcher).
  std::vector<BatchEntry> drain(std::atomic<bool>* watcher_rescan);
  // Whether an entry stays in a batch drained at `drain_instant` (see drain).
  bool hold_back_missing_path(const BatchEntry& entry, TimePoint drain_instant);

  // Whether anything waits: a path, a folder or a rescan. The engine's local_changes_pending
  // follows it after each drain.
  bool pending() const { return !paths_.empty() || !folders_.empty() || rescan_; }
  bool rescan_pending() const { return rescan_; }
  std::size_t waiting_paths() const { return paths_.size(); }
  std::size_t waiting_folders() const { return folders_.size(); }
  std::size_t held_back_paths() const { return held_back_.size(); }

 private:
  // A waiting path's first and last events.
  struct Waiting {
    TimePoint first;
    TimePoint last;
    TimePoint due() const { return std::min(last + kDebounceDelay, first + kDebounceLongestWait); }
  };

  const common::Clock& clock_;
  std::unordered_map<std::string, Waiting> paths_;
  std::set<std::string> folders_;  // parents of paths that found the map full
  bool rescan_ = false;
  std::unordered_set<std::string> held_back_;  // missing once, noted again
  bool held_back_overflow_ = false;            // reset at the start of every drain
};

}  // namespace zimbrel::core::local
