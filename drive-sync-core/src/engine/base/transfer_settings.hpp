#pragma once

#include "engine/base/engine_shared.hpp"

namespace zimbrel::core::engine {

// Loads the settings "paused", "limit_up" and "limit_down" into the connection's Scheduler:
// bit 0 of the pause byte (set only for exactly "1"; other bits untouched), both limits, then
// both bucket rates. The StateDb lock is held for the three reads only. A failed read is
// dropped and changes nothing, so the previous settings stay. Never fails.
void load_transfer_settings(EngineShared& shared);

}  // namespace zimbrel::core::engine
