// Freeing the local content of one fully synced file under an eviction lease.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "runtime/shutdown.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

inline constexpr Micros kMicrosPerDay = 86'400'000'000;

// now - days x kMicrosPerDay, the product saturating at the largest int64, the difference at
// the smallest: files last used at or before it may be freed automatically.
Micros dehydrate_cutoff(Micros now, std::uint32_t days);

// Replaces the file of item `item_id` by a placeholder through the adapter. `selection` is the
// generation of the dehydrate row that chose it (the queue pass), `automatic` the age pass's
// free; the user's free has neither. A lease is committed durably before the file is read; the
// file must still be the synced version (size, time, inode, content, and the same stat after
// hashing and again right before the adapter runs) and the row unchanged; the result is
// recorded by apply_eviction_outcome. Errors: FileInUse (a lease is open on the item, two
// leases exist, the row changed or got pending work meanwhile, or the automatic or selected
// free no longer applies), NotFound "item {}", InvalidInput "only fully synced files without
// pending work can be freed" and "the file has local changes", space_not_found, Io, the
// adapter's; a failure after the lease commit deletes it again (that deletion's own failure
// replaces the error and leaves the lease to the reconciliation). An undecided platform answer
// (Pending, Unknown) is success with the lease left open. Takes the StateDb lock itself, never
// while it reads the file or calls the adapter. A `stop` fired while the file is hashed ends
// the free as Cancelled, its lease deleted.
Result<void> free_file(EngineShared& engine, std::int64_t item_id,
                       std::optional<std::int64_t> selection, bool automatic,
                       events::ItemChangeList& changes, const common::Shutdown& stop);

}  // namespace zimbrel::core::engine
