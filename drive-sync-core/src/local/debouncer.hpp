#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"

namespace zimbrel::core::local {

// What a drain hands to the scan of changed paths.
enum class DebounceKind : std::uint8_t {
  Path = 0,    // this path was quiet for the debounce period
  Folder = 1,  // something changed in this folder while too many paths waited
  Rescan = 2,  // scan the whole sync root; no path
};

struct DebounceEntry {
  DebounceKind kind = DebounceKind::Path;
  std::string path;  // as the watcher or the command row gave it; empty for Rescan

  friend bool operator==(const DebounceEntry&, const DebounceEntry&) = default;
};

using DebounceBatch = std::vector<DebounceEntry>;

// Holds each changed path until it has been quiet for a while and hands out the due ones as a
// batch. Owned and used by the run-loop task alone, without locks.
class Debouncer {
 public:
  virtual ~Debouncer() = default;

  // A change of `path` at `at` (the monotonic clock).
  virtual void note_path(std::string_view path, common::Clock::TimePoint at) = 0;
  // When the next drain is due (`now` when it is due at once); none: nothing waits.
  virtual std::optional<common::Clock::TimePoint> next_deadline(
      common::Clock::TimePoint now) const = 0;
  // Takes the entries due at `now`. `watcher_rescan` is the watcher's lost-events flag (null
  // without a watcher), taken with a swap.
  virtual DebounceBatch drain(common::Clock::TimePoint now, std::atomic<bool>* watcher_rescan) = 0;
  // Paths or folders wait, or a rescan is pending.
  virtual bool pending() const = 0;
};

}  // namespace zimbrel::core::local
