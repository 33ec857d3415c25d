#pragma once

#include "engine/base/engine_shared.hpp"

namespace zimbrel::common {
class Clock;
class Random;
}  // namespace zimbrel::common

namespace zimbrel::core::engine {

// The time and randomness of an engine's tasks: its RemoteClient's, so that one fake clock and
// one fake random source drive a whole engine in tests; the system's when it has no client.
common::Clock& engine_clock(const EngineShared& shared);
common::Random& engine_random(const EngineShared& shared);

}  // namespace zimbrel::core::engine
