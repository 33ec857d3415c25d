#pragma once

#include <cstdint>

#include "engine/base/engine_context.hpp"

namespace zimbrel::core::engine {

// Makes the item's waiting, not cancelled dehydrate row due at once (after an upload of the
// item finished) and, when there was one, tells the run loop through the dehydrate-requested
// flag. Takes the StateDb lock for its statement; its error is dropped.
void clear_dehydrate_delay(const EngineContext& context, std::int64_t item_id);

}  // namespace zimbrel::core::engine
