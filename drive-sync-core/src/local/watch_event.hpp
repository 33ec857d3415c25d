#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "runtime/channel.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::local {

// Paths that may wait between the watcher and the run loop; beyond it a rescan is asked for.
inline constexpr std::size_t kPathChannelCapacity = 2048;

enum class WatchEventKind : std::uint8_t { Access, Create, Modify, Remove, Rename, Other };

// One event as the watcher reads it.
struct WatchEvent {
  WatchEventKind kind = WatchEventKind::Other;
  std::vector<std::filesystem::path> paths;  // absolute
  bool needs_rescan = false;                 // events were lost (the kernel's queue overflowed)
};

// What the watcher's callback works with, on the watcher thread.
struct WatchCallbackState {
  std::filesystem::path internal_dir;           // the sync root's ".zimbrel"
  std::shared_ptr<std::atomic<bool>> rescan;    // shared with the run loop
  common::Sender<std::filesystem::path> paths;  // the path channel
};

// Passes the changed paths of `result` into the path channel without waiting, leaving out
// access-only events and paths inside the internal folder (by components). An error, an event
// that needs a rescan, and a path dropped because the channel is full or closed set the rescan
// flag.
void handle_event(WatchCallbackState& state, const Result<WatchEvent>& result);

// Whether `path` is `dir` or lies below it, compared component by component.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace zimbrel::core::local
