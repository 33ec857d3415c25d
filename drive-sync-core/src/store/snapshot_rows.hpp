// The rows a tree snapshot keeps while it is read: children waiting for their parent node
// (pending_parents) and the snapshot generation stamped on every item it reported.
#pragma once

#include <cstdint>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::store {

// The parent_id of an item whose parent node had no item when a snapshot created it; such an
// item has a pending_parents row and no entry in the sync root yet.
inline constexpr std::int64_t kWaitingForParent = -1;

struct PendingParent {
  std::int64_t item_id = 0;
  Uuid parent_node_id;

  friend bool operator==(const PendingParent&, const PendingParent&) = default;
};

// All run under the caller's lock, inside its transaction; errors are Database.

// Records (or replaces) the parent node the item waits for.
Result<void> put_pending_parent(Connection& conn, std::int64_t item_id, const Uuid& parent_node);
Result<void> delete_pending_parent(Connection& conn, std::int64_t item_id);
// Up to `limit` rows with item_id above `after_id`, ascending. A parent_node_id that is not a
// 16-byte blob fails the page.
Result<std::vector<PendingParent>> pending_parents_page(Connection& conn, std::int64_t after_id,
                                                        std::int64_t limit);

// "UPDATE items SET remote_gen = ?2 WHERE id = ?1".
Result<void> stamp_remote_gen(Connection& conn, std::int64_t item_id, std::int64_t generation);
// Stamps the item with the newest snapshot generation begun (the meta counter "remote_gen"): a
// node this device has just made is in no tree a snapshot under way read before, and the
// snapshot's finish must not take it for gone.
Result<void> stamp_newest_remote_gen(Connection& conn, std::int64_t item_id);
// Items of the space with a node id and a parent that the snapshot of `generation` did not
// stamp, with an id above `after_id`, ascending, at most `limit`. The root (no parent) and items
// never uploaded (no node id) are never among them.
Result<std::vector<ItemRow>> unreported_items_page(Connection& conn, const Uuid& space_id,
                                                   std::int64_t generation, std::int64_t after_id,
                                                   std::int64_t limit);

}  // namespace zimbrel::core::store
