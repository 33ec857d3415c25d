#include "engine/uploads/created_node.hpp"

#include "engine/base/item_record.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/snapshot_rows.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

// Where the server holds the node, as a path below the sync root; none when its parent is not
// known locally (or cannot be read).
std::optional<std::string> server_place(store::Connection& conn, const wire::Node& node) {
  if (!node.parent_id) return std::nullopt;
  auto parent = store::item_id_by_node_id(conn, *node.parent_id);
  if (!parent || !*parent) return std::nullopt;
  auto path = store::item_path(conn, **parent);
  if (!path) return std::nullopt;
  return path->string() + "/" + node.name;
}

// Whether the server put the node somewhere else than the item is; `parent` is the item's
// parent row, when it has one and it exists.
bool placed_elsewhere(const store::ItemRow& item, const std::optional<store::ItemRow>& parent,
                      const wire::Node& node) {
  if (parent && parent->node_id && node.parent_id != parent->node_id) return true;
  return normalize_name_nfc(node.name) != normalize_name_nfc(item.name);
}

// What apply_created_node read after its writes, for the caller's context.
struct AppliedReads {
  store::ItemRow item;
  store::SpaceRow space;
  std::optional<store::ItemRow> parent;
  bool parent_read = false;  // `parent` holds the parent row's read (none: no such row)
  store::ItemPathAndPin walked;
};

// The steps of apply_created_node; none when it stopped early (no item, no space row).
Result<std::optional<AppliedReads>> apply_node(const EngineShared& shared, store::Connection& conn,
                                               std::int64_t item_id, const wire::Node& node,
                                               events::ItemChangeList& changes) {
  using None = std::optional<AppliedReads>;
  auto holder = store::item_by_node_id(conn, node.id);
  if (!holder) return std::unexpected(std::move(holder.error()));
  if (*holder && (*holder)->id != item_id) {
    if (auto gone = store::delete_subtree_rows(conn, (*holder)->id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    events::push_item_change(changes, events::ItemRemoved{(*holder)->node_id, (*holder)->id});
  }

  auto item = store::load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return None();
  if (auto set = store::set_item_node_id(conn, item_id, node.id); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto stamped = store::stamp_newest_remote_gen(conn, item_id); !stamped) {
    return std::unexpected(std::move(stamped.error()));
  }

  std::optional<store::ItemRow> parent;
  bool parent_read = false;
  if (!(*item)->node_id) {
    if ((*item)->parent_id) {
      auto loaded = store::load_item(conn, *(*item)->parent_id);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      parent = std::move(*loaded);
      parent_read = true;
    }
    if (placed_elsewhere(**item, parent, node)) {
      const std::optional<std::string> previous = server_place(conn, node);
      auto queued = store::enqueue_upload(conn, item_id, store::UploadOp::Move, (*item)->space_id,
                                          node.id, previous);
      if (!queued) return std::unexpected(std::move(queued.error()));
    }
  }

  auto space = store::load_space(conn, (*item)->space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return None();
  // The row as require_item reads it now: only its node id was written since the load, and no
  // trigger follows that column.
  store::ItemRow row = std::move(**item);
  row.node_id = node.id;
  // Its parent's row when read above: neither row has moved since.
  auto walked =
      parent ? store::item_path_and_pin(conn, row, *parent) : store::item_path_and_pin(conn, row);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto record = item_record(shared, conn, row, **space, *walked);
  if (!record) return std::unexpected(std::move(record.error()));
  events::push_item_change(changes, events::ItemChanged{std::move(*record)});
  return None(AppliedReads{.item = std::move(row),
                           .space = std::move(**space),
                           .parent = std::move(parent),
                           .parent_read = parent_read,
                           .walked = std::move(*walked)});
}

}  // namespace

Result<void> apply_created_node(const EngineShared& shared, store::Connection& conn,
                                std::int64_t item_id, const wire::Node& node,
                                events::ItemChangeList& changes) {
  auto applied = apply_node(shared, conn, item_id, node, changes);
  if (!applied) return std::unexpected(std::move(applied.error()));
  return {};
}

Result<std::optional<store::UploadContext>> apply_created_node_in_context(
    const EngineShared& shared, store::Connection& conn, std::int64_t item_id,
    const wire::Node& node, events::ItemChangeList& changes) {
  using None = std::optional<store::UploadContext>;
  auto applied = apply_node(shared, conn, item_id, node, changes);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // Stopped early: the context decides as it reads the rows itself.
  if (!*applied) return store::load_upload_context(conn, item_id);
  AppliedReads& reads = **applied;
  if (!reads.item.parent_id) return None();
  if (!reads.parent_read) {
    auto loaded = store::load_item(conn, *reads.item.parent_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    reads.parent = std::move(*loaded);
  }
  if (!reads.parent) return None();
  return None(store::UploadContext{.item = std::move(reads.item),
                                   .space = std::move(reads.space),
                                   .parent = std::move(*reads.parent),
                                   .path = std::move(reads.walked.path),
                                   .pin = reads.walked.pin});
}

}  // namespace zimbrel::core::engine
