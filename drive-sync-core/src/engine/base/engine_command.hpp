#pragma once

#include <cstddef>
#include <cstdint>

namespace zimbrel::core::engine {

// The messages of an engine's command channel, from its session to its run loop.
enum class EngineCommand : std::uint8_t {
  SyncNow,  // make deferred transfers due, run a full pass with a full scan, then maintenance
  Reload,   // pins, mode or exclusions changed: run the dehydrate pass of a reload
  Hydrate,  // a download was queued: wake both transfer workers
};

// Senders never wait: a command that finds the channel full or closed is dropped.
inline constexpr std::size_t kCommandChannelCapacity = 256;
// The push channel waits for room.
inline constexpr std::size_t kPushEventChannelCapacity = 64;

}  // namespace zimbrel::core::engine
