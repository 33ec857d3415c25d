/*
 * Ties a local item to the server node that now stands for it, and brings the local rows and the
 * event list in line. Rows that held the same node id are deleted first, then the id is set, a
 * Move is queued if the server's place differs from the item's, and the fresh record is appended
 * to the caller's change list. All of it runs on the caller's connection, and the first store
 * error ends it.
 */
#include "engine/created_node.hpp"

#include "engine/item_record.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

// Where the server holds the node, as a path below the sync root; none when its parent is not
// known locally (or cannot be read).
std::optional<std::string> server_place(store::Connection& conn, const remote::Node& node) {
  if (!node.parent_id) return std::nullopt;
  auto parent = store::item_id_by_node_id(conn, *node.parent_id);
  if (!parent || !*parent) return std::nullopt;
  auto path = store::item_path(conn, **parent);
  if (!path) return std::nullopt;
  return path->string() + "/" + node.name;
}

// Whether the server put the node somewhere else than the item is.
Result<bool> placed_elsewhere(store::Connection& conn, const store::ItemRow& item,
                              const remote::Node& node) {
  if (item.parent_id) {
    auto parent = store::load_item(conn, *item.parent_id);
    if (!parent) return std::unexpected(std::move(parent.error()));
    // A parent that has no node id yet cannot be compared, so then the name alone decides.
    if (*parent && (*parent)->node_id && node.parent_id != (*parent)->node_id) return true;
  }
  // Both names are normalized, so "é" as one code point and as "e" plus a combining accent count
  // as the same name and queue no Move.
  return normalize_name_nfc(node.name) != normalize_name_nfc(item.name);
}

}  // namespace

Result<void> apply_created_node(const api::EngineShared& shared, store::Connection& conn,
                                std::int64_t item_id, const remote::Node& node,
                                api::ItemChangeList& changes) {
  auto holder = store::item_by_node_id(conn, node.id);
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (*holder && (*holder)->id != item_id) {
    if (auto gone = store::delete_subtree_rows(conn, (*holder)->id); !gone) return gone;
    api::push_item_change(changes, api::ItemRemoved{(*holder)->node_id, (*holder)->id});
  }

  // Loaded only after the delete above, which may have taken this item along as part of the
  // holder's subtree; then nothing is left to update.
  auto item = store::load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return {};
  if (auto set = store::set_item_node_id(conn, item_id, node.id); !set) return set;

  // The row was read before the id was set, so this asks whether the item had a node id before the
  // call. Only an item getting its first one is compared with the server's place.
  if (!(*item)->node_id) {
    auto elsewhere = placed_elsewhere(conn, **item, node);
    if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
    if (*elsewhere) {
      const std::optional<std::string> previous = server_place(conn, node);
      auto queued = store::enqueue_upload(conn, item_id, store::UploadOp::Move, (*item)->space_id,
                                          node.id, previous);
      if (!queued) return std::unexpected(std::move(queued.error()));
    }
  }

  auto space = store::load_space(conn, (*item)->space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return {};
  // Read again so that the record carries the node id just written.
  auto row = store::require_item(conn, item_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = store::item_record(shared, conn, *row, **space);
  if (!record) return std::unexpected(std::move(record.error()));
  api::push_item_change(changes, api::ItemChanged{std::move(*record)});
  return {};
}

}  // namespace zimbrel::core::engine
