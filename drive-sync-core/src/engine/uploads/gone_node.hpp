#pragma once

// A node the server no longer holds (another device deleted it, or a folder above it) while this
// device still keeps its item: what is here goes up again as new, as a file kept from a delete
// does; what only the server held goes as the delete would have taken it.

#include <cstdint>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// The file forgets every server value (no node, size and time 0, no hash, no version) but keeps
// its place and name, turns Dirty, and its content upload is queued again with a fresh key, due
// at once, so the next run creates a node. The caller's transaction, under its lock.
Result<void> forget_file_node(store::Connection& conn, const store::ItemRow& item,
                              const Uuid& space_id);

// Every item of the subtree of `item` forgets its node: a folder has its creation queued, a file
// as forget_file_node; an item below `item` with a queued move is left with its subtree to that
// move (it may have come from a place the server still holds); a file whose entry is a placeholder
// nothing was written into (its content was only on the server) is forgotten with its rows
// (forget_item_subtree) and its entry removed while still as made; one written into is the user's
// file, unmarked, as forget_file_node. Errors: InvalidInput "folder nesting too deep"
// below kMaxTreeDepth levels, the adapter's, Database. The caller's transaction, under its lock;
// changes go to `changes`.
Result<void> recreate_kept_subtree(const EngineShared& engine, store::Connection& conn,
                                   const store::ItemRow& item, events::ItemChangeList& changes,
                                   std::uint32_t depth = 0);

}  // namespace zimbrel::core::engine
