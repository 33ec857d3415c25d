#pragma once

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Forgets `item` and everything below it, with their queued work (delete_subtree_rows). With an
// adapter that works on paths only rows go: the caller keeps, moves or removes the files and no
// event is recorded. Otherwise the adapter deletes the local entry first (its failure returns
// before any row is touched) and a Removed record is pushed under the list's cap. Runs in the
// caller's transaction, under its lock, adapter call included.
Result<void> forget_item_subtree(const EngineShared& engine, store::Connection& conn,
                                 const store::SpaceRow& space, const store::ItemRow& item,
                                 events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
