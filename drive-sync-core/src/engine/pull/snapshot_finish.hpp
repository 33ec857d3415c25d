// The end of a tree snapshot: children whose parents came later are placed, what the server no
// longer reports is removed, and the space returns to its change feed.
#pragma once

#include <cstdint>
#include <optional>

#include "events/item_change.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Rows read per transaction by both walks of the finish.
inline constexpr std::int64_t kFinishPage = 1024;

// Blocking. In short transactions that each take the StateDb lock:
//   1. pending_parents in sweeps of kFinishPage rows by item id: an item of this space whose
//      parent node now has a placed item is placed under it (place_pending_item); a row whose
//      item is gone is deleted; the rest wait. Sweeps repeat while one placed something.
//   2. items of the space with a node id, a parent and a generation below `generation` (the
//      snapshot did not report them) are removed as remove_remote_subtree allows; items still
//      waiting for a parent stay.
//   3. cursor = `snapshot_seq` (0 when none) and synced_once = 1, in one transaction.
//   4. with the lock released: a read-only space's tree is made read-only
//      (handle_access_lost), and the space's root is reported changed.
// The first error ends it; earlier transactions stay. The records are delivered at the end, also
// after an error, and a requested rescan is passed on.
Result<void> finish_snapshot(EngineShared& engine, const store::SpaceRow& space,
                             std::optional<std::uint64_t> snapshot_seq, std::int64_t generation);

// Pushes the Changed record of the root item (under the StateDb lock; NotFound "item {}" when
// it is gone); dropped under the list's cap.
Result<void> record_space_root_change(store::StateDb& db, std::int64_t root_item_id,
                                      events::ItemChangeList& changes, const EngineShared& engine,
                                      const store::SpaceRow& space);

}  // namespace zimbrel::core::engine
