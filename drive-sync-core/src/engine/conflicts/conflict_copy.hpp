// Keeping local content the server refused, or that stands where a server node must go, as a
// new local-only item beside the item: a conflict copy whose content upload is queued.
#pragma once

#include <cstdint>

#include "events/item_change.hpp"
#include "store/conflict_kind.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Candidates of a copy's name: the conflict-copy name, then its numbered forms 2..this.
inline constexpr std::uint32_t kConflictCopyLastNumber = 999;

// Makes the copy of `item` (a row of `space`) and gives its id: a new Dirty item without node
// beside the item under the first free conflict-copy name (no sibling has it ignoring case,
// nothing stands there on disk), of the item's local size and time (its server ones when it has
// none). With an adapter on paths the item's entry moves to the copy's name (when the item has
// no entry, nothing moves and the copy has none); otherwise the staged edit passes to the copy
// and the adapter materialises it. The item keeps no local content (file id, local size and
// time NULL, no chunk places); its other columns are the caller's. The copy's content upload is
// queued, a conflicts row of `kind` is logged, and a Conflict record then the copy's Changed
// record are pushed. Errors: InvalidInput "a space root cannot be a conflict copy" and "no free
// name found" before anything changes; NotFound "item {}", the adapter's, Database. Runs in the
// caller's transaction under its lock; a move on disk stays when the caller rolls back.
Result<std::int64_t> make_conflict_copy(const EngineShared& engine, store::Connection& conn,
                                        const store::SpaceRow& space, const store::ItemRow& item,
                                        store::ConflictKind kind, events::ItemChangeList& changes);

// For a commit refused with NAME_TAKEN: in one BEGIN IMMEDIATE transaction a DeleteEdit copy of
// the row's item, the item and its subtree forgotten, the queue row deleted under its key (only
// the row when the item is gone). Its records are delivered after the transaction, also after a
// rollback. Blocking; takes the StateDb lock itself.
Result<void> keep_conflict_copy(EngineShared& engine, const store::QueueUploadRow& row);

}  // namespace zimbrel::core::engine
