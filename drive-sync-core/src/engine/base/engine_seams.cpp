/*
 * Picks the clock and random source for engine tasks, from the client or a process-wide fallback.
 */
#include "engine/base/engine_seams.hpp"

#include "remote/client.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace zimbrel::core::engine {

common::Clock& engine_clock(const EngineShared& shared) {
  // Static, so the returned reference stays valid after the call.
  static common::RealClock system;
  return shared.remote ? shared.remote->clock() : system;
}

common::Random& engine_random(const EngineShared& shared) {
  static common::OsRandom system;
  return shared.remote ? shared.remote->random() : system;
}

}  // namespace zimbrel::core::engine
