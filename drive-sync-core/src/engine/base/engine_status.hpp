#pragma once

#include <string_view>

#include "engine/base/engine_shared.hpp"
#include "engine/base/transfer_wake.hpp"
#include "events/status_snapshot.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Shown as the last error while an eviction's outcome is unknown (one line, with full stops).
inline constexpr std::string_view kEvictionProblemText =
    "The platform eviction outcome is unknown. This item's content transfers and further space "
    "reclamation are paused; other files continue syncing. Keep the connection and its operation "
    "journal. The platform must reconcile the original operation before it can resume.";

// The items count of an earlier snapshot and what it depended on. Counting every row of a large
// table at each tick costs more than anything else the idle engine does; the count is taken
// again only once another connection committed (the data version moved) or this one wrote (its
// change count moved).
struct ItemCountCache {
  bool valid = false;
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  std::uint64_t items = 0;
};

// The status of a connection whose engine runs in this process, from its database and the
// engine's live flags. Takes the StateDb lock for the reads (one read transaction), then, after
// releasing it, the last-error lock; flags are read without locks, so they may come from
// slightly different moments. With `items` the count of items is kept there and reused while
// the database is unchanged. Fails only with the Database error of a read.
Result<api::StatusSnapshot> engine_status_snapshot(const api::EngineShared& shared,
                                                   const engine::TransferWake& wake,
                                                   ItemCountCache* items = nullptr);

}  // namespace zimbrel::core::store
