// One change of a space's feed, or one node of a tree snapshot, applied to its item inside the
// page's transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/pull/apply_context.hpp"
#include "remote/changes.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/transfer_activity.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// Applies one node: the space is checked first (Protocol "change belongs to another space",
// also for a node or parent whose item lies in another space); a deletion (op delete or purge,
// or deleted_at under any op) removes the item's subtree as remove_remote_subtree allows,
// reporting a kept local edit; a space's root or a parentless node never becomes an item (a
// team space's root renamed renames the space); the name must be valid (Protocol "server sent an
// illegal node name") before any path is made of it. Then the item is created, updated or, while
// its parent node has no placed item, deferred (defer_missing_parent). Another device's moves,
// renames and new folders of a changes page are journalled; a snapshot stamps the item with the
// generation; a restored folder clears synced_once. Caller's transaction; errors end the page.
Result<void> apply_change(ApplyContext& context, store::Connection& conn, remote::ChangeOp op,
                          const wire::Node& node);

// A node whose parent node has no placed item. In a changes page the space only loses
// synced_once (the next pull takes a snapshot) and the change is skipped. In a snapshot page
// the item (a new Placeholder with parent_id kWaitingForParent when there is none) gets a
// pending_parents row naming the parent node; an existing item keeps its place until then.
Result<void> defer_missing_parent(ApplyContext& context, store::Connection& conn,
                                  const std::optional<store::ItemRow>& existing,
                                  const Uuid& parent_node_id, const wire::Node& node);

// Journals what another device did to the item: a finished download-direction row with its
// name, its path now and `previous_path`, at the engine's clock. NotFound "item {}", Database.
Result<void> record_remote_activity(const EngineShared& engine, store::Connection& conn,
                                    std::int64_t item_id,
                                    const std::optional<std::string>& previous_path,
                                    store::ActivityKind kind);

}  // namespace zimbrel::core::engine
