/*
 * Drops an item and everything below it from the database, after the adapter has deleted the local
 * entry when it does not work on paths.
 */
#include "engine/conflicts/forget_subtree.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "store/subtree.hpp"

namespace zimbrel::core::engine {

Result<void> forget_item_subtree(const EngineShared& engine, store::Connection& conn,
                                 const store::SpaceRow& space, const store::ItemRow& item,
                                 events::ItemChangeList& changes) {
  if (!engine.adapter->works_on_paths()) {
    // The record is built while the rows still exist.
    auto record = item_record(engine, conn, item, space);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto deleted = engine.adapter->delete_item(*record); !deleted) return deleted;
    // One event for the top item stands for the whole subtree.
    events::push_item_change(changes,
                             events::ItemRemoved{.node_id = item.node_id, .item_id = item.id});
  }
  return store::delete_subtree_rows(conn, item.id);
}

}  // namespace zimbrel::core::engine
