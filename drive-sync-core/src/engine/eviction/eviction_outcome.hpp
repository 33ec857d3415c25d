// Completing an eviction lease: recording what the platform answered, then finishing the lease.
// Shared by the free of one file and the lease reconciliation.
#pragma once

#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "local/folder_adapter.hpp"
#include "store/eviction_lease.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Put-off of a dehydrate row whose free was declined or failed.
inline constexpr Micros kDehydratePutOff = 300'000'000;

// Applies `outcome` to the lease. Pending (or any unknown value) and Unknown only set the
// lease's unknown flag; the lease stays open. Evicted and Declined are recorded in one durable
// transaction that also commits the lease: Evicted turns a still Hydrated item into a
// Placeholder (its local chunks forgotten, the placeholder's stat stored, a user download
// requested when the item must stay local after all or was used meanwhile, a Changed record
// pushed after the COMMIT) and deletes the selecting dehydrate row; an item edited since the
// lease was taken keeps its row, only its staged edit is marked as the core's own; Declined
// puts the dehydrate row off. Then finish_lease. A lease no longer open is only finished. A
// failure before the COMMIT leaves the lease as it was ("eviction item identity changed",
// space_not_found, Database). Takes the StateDb lock itself: call it without.
Result<void> apply_eviction_outcome(EngineShared& engine, const store::EvictionLease& lease,
                                    local::EvictionOutcome outcome,
                                    events::ItemChangeList& changes);

// Tells the adapter the lease is finished, then deletes the lease durably. An adapter error
// leaves the lease as it is.
Result<void> finish_lease(EngineShared& engine, std::string_view operation);

}  // namespace zimbrel::core::engine
