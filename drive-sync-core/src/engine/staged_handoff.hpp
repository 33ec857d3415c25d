#pragma once

#include <cstdint>

#include "engine/engine_shared.hpp"
#include "events/item_change.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Hands an item's staged edit over to an adapter that does not work on paths: true when the
// staged content was installed, false when a download was requested instead. The collected
// changes (and a rescan request) are the caller's to deliver.
Result<bool> staged_handoff(api::EngineShared& shared, std::int64_t item_id,
                            api::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
