#pragma once

#include "engine/base/engine_shared.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/item_path.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The Item of a row: its path and explicit pin from the parent walk, the view of
// build_item_view, then the staged edit of an item with local changes (apply_staged_edit).
// `space` is the row of the item's space. Errors of the walk and of the staged overlay are
// returned. The caller holds the lock.
Result<store::Item> item_record(const EngineShared& shared, store::Connection& conn,
                                const store::ItemRow& row, const store::SpaceRow& space);
// The same with the path and pin of a walk made earlier in the caller's transaction, while no
// write since has moved, renamed or pinned the item or an ancestor.
Result<store::Item> item_record(const EngineShared& shared, store::Connection& conn,
                                const store::ItemRow& row, const store::SpaceRow& space,
                                store::ItemPathAndPin walked);
// The record of a row inserted in the caller's transaction: ids are never reused, so no staged
// edit can name it yet and none is read.
store::Item new_item_record(const EngineShared& shared, const store::ItemRow& row,
                            const store::SpaceRow& space, store::ItemPathAndPin walked);

}  // namespace zimbrel::core::engine
