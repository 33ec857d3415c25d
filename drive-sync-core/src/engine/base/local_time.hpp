// Times the engine writes into names and records, read through the clock seam so that a test
// steps them.
#pragma once

#include "values/timestamp.hpp"

namespace zimbrel::common {
class Clock;
}

namespace zimbrel::core::localtime {
class LocalOffset;
}

namespace zimbrel::core::engine {

struct EngineShared;

// Local wall time of the UTC instant `wall`: `wall` clamped to the timestamp range, plus the
// zone's offset at that instant (none: UTC), clamped again. The TZ variable plays no part.
Micros local_time_micros(Micros wall, const localtime::LocalOffset* offset);

// local_time_micros of the clock's wall time now.
Micros local_now_micros(const common::Clock& clock, const localtime::LocalOffset* offset);

// The same on the engine's clock (its RemoteClient's) and local-time provider.
Micros local_now_micros(const EngineShared& engine);

// The engine's wall clock now, as UTC microseconds clamped to the timestamp range.
Micros engine_now_micros(const EngineShared& engine);

}  // namespace zimbrel::core::engine
