#pragma once

#include "engine/base/engine_shared.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Records what the item's entry looks like on disk now: its inode, size (0 for a folder) and
// modification time, or NULL in all three when it is no regular file or folder, cannot be
// stat'ed or lies behind a link. Nothing happens when the adapter does not work on paths. A
// stored path that relative_item_path refuses is its error; otherwise the statement's. The
// caller holds the lock and runs it inside its own transaction.
Result<void> refresh_local_stat(const EngineShared& shared, store::Connection& conn,
                                const store::Item& item);

}  // namespace zimbrel::core::engine
