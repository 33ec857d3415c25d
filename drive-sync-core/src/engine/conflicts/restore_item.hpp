#pragma once

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Gives `row` (of `space`) its server version back: its queued uploads and local chunk places
// go, a file becomes a placeholder of the server's size and time (materialize_item, which
// replaces whatever is at its path, then refresh_local_stat), and a Changed record is pushed.
// A non-empty file is downloaded again, by the user's priority when it held local content (its
// state was not Placeholder) or `refetch` is set, else by the policy's when its effective pin
// is AlwaysLocal; an empty file is Hydrated at once. A folder is only re-created. Keep a local
// version first (keep_local_version): what is at the path is lost. Errors: NotFound "item {}",
// the adapter's, Database. Runs in the caller's transaction, under its lock.
Result<void> restore_item(const EngineShared& engine, store::Connection& conn,
                          const store::SpaceRow& space, const store::ItemRow& row, bool refetch,
                          events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
