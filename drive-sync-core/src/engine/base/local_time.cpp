/*
 * Derives the engine's timestamps from a wall clock, with or without the local zone's shift. The
 * functions that read a clock all end in a clamp, so their results stay in the timestamp range.
 */
#include "engine/base/local_time.hpp"

#include "engine/base/engine_shared.hpp"
#include "localtime/local_offset.hpp"
#include "remote/client.hpp"
#include "runtime/clock.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr Micros kMicrosPerSecond = 1'000'000;

// An engine without a remote client has no clock of its own and falls back to the real one.
std::int64_t wall_micros(const EngineShared& engine) {
  if (engine.remote) return engine.remote->clock().wall_micros();
  return common::RealClock().wall_micros();
}

}  // namespace

Micros local_time_micros(Micros wall, const localtime::LocalOffset* offset) {
  const Micros utc = clamp_micros(wall);
  // The offset is in seconds: 7200 becomes a shift of 7,200,000,000 microseconds.
  if (offset == nullptr) return utc;
  // |offset| < 2^31 s, so the sum stays far inside 64 bits for any clamped instant.
  const Micros shift = static_cast<Micros>(offset->local_utc_offset(utc)) * kMicrosPerSecond;
  return clamp_micros(utc + shift);
}

Micros local_now_micros(const common::Clock& clock, const localtime::LocalOffset* offset) {
  return local_time_micros(clock.wall_micros(), offset);
}

Micros local_now_micros(const EngineShared& engine) {
  return local_time_micros(wall_micros(engine), engine.local_offset.get());
}

Micros engine_now_micros(const EngineShared& engine) { return clamp_micros(wall_micros(engine)); }

}  // namespace zimbrel::core::engine
