#pragma once

#include <optional>

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "store/eviction_lease.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Finishes the leases a free left behind, oldest first: a committed one is finished, an open
// one gets the adapter's eviction_outcome applied. A lease whose free still runs in this process
// (EngineShared::frees_under_way) is left to it. The first error ends the job and is
// returned; the leases after it wait for the next tick. The item changes collected are
// delivered whatever the result. Blocking; takes the StateDb lock itself.
Result<void> reconcile_leases(EngineShared& engine);

// The lease that started first, open or committed; none without leases. Takes the lock.
Result<std::optional<store::EvictionLease>> oldest_eviction_lease(store::StateDb& db);

// Sets dehydrate_requested when a dehydrate row is due now; errors are dropped. Takes the lock.
void check_dehydrate_due(const EngineContext& context);

}  // namespace zimbrel::core::engine
