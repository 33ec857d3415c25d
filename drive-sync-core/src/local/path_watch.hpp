#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "runtime/channel.hpp"

namespace zimbrel::core::local {

// Paths in the channel of a watcher before it drops them and asks for a rescan instead.
inline constexpr std::size_t kPathChannelCapacity = 2048;

// A running watcher of the sync root, as the run loop holds it: the changed paths, the flag
// that says events were lost, and the watcher itself, which stops (and closes the channel) when
// `watcher` is dropped.
struct PathWatch {
  common::Receiver<std::string> paths;
  std::shared_ptr<std::atomic<bool>> rescan;
  std::shared_ptr<void> watcher;
};

}  // namespace zimbrel::core::local
