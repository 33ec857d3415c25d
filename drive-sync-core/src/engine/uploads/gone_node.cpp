/*
 * Handles local items whose server node is gone, so that what this device holds can be created
 * again on the server. The walk in recreate_kept_subtree takes a parent before its children:
 * folders are queued as Mkdir, files with local content as Content uploads, while files whose
 * bytes were only on the server are dropped along with their rows. The database steps share the
 * caller's connection and the first error ends the walk, so writes already made are undone only if
 * the caller rolls them back.
 */
#include "engine/uploads/gone_node.hpp"

#include "engine/conflicts/forget_subtree.hpp"
#include "files/tree_modes.hpp"
#include "local/leftovers.hpp"
#include "local/placeholder.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

// Children read per page while the subtree is walked.
constexpr std::int64_t kChildPage = 512;

Result<void> forget_folder_node(store::Connection& conn, const store::ItemRow& item) {
  if (auto cleared = store::set_item_node_id(conn, item.id, std::nullopt); !cleared) return cleared;
  // The item's own parent and name are passed back in, while the values after them are zeroed or
  // emptied, so nothing from the gone node outlives it.
  if (auto forgotten = store::set_item_remote_fields(conn, item.id, item.parent_id, item.name, 0, 0,
                                                     std::nullopt, std::nullopt);
      !forgotten) {
    return forgotten;
  }
  auto queued = store::enqueue_upload(conn, item.id, store::UploadOp::Mkdir, item.space_id,
                                      std::nullopt, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

// A file whose content this device never held: the delete takes it here too.
Result<void> drop_placeholder(const EngineShared& engine, store::Connection& conn,
                              const store::ItemRow& item, events::ItemChangeList& changes) {
  auto space = store::load_space(conn, item.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  // Without a space row forget_item_subtree cannot be called, so only the rows go: the disk is not
  // touched and no change is added to the list.
  if (!*space) return store::delete_subtree_rows(conn, item.id);
  // The file is dealt with before the rows are forgotten, because its path is built from them.
  if (engine.adapter->works_on_paths()) {
    auto stored = store::item_path(conn, item.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    auto path = store::relative_item_path(engine.sync_root, *stored);
    if (!path) return std::unexpected(std::move(path.error()));
    // Only a positive size reaches the unsigned cast, where -1 would become 18446744073709551615;
    // zero and negative sizes take the other branch, which passes 0.
    if (item.size > 0) {
      local::remove_unwritten_placeholder(engine.sync_root, *path,
                                          static_cast<std::uint64_t>(item.size), item.mtime);
    } else {
      local::remove_made_placeholder(engine.sync_root, *path, 0, item.mtime);
    }
  }
  return forget_item_subtree(engine, conn, **space, item, changes);
}

// Whether the file's content is only the server's: its placeholder holds nothing written into
// it. One written into holds the user's bytes, and the node they would be kept beside is gone:
// they are the user's file, unmarked so that it goes up (engine/scan/marked_file.hpp).
Result<bool> only_on_server(const EngineShared& engine, store::Connection& conn,
                            const store::ItemRow& item) {
  // Off paths there is no file to inspect, so the stored state decides.
  if (!engine.adapter->works_on_paths()) return item.local_state == store::LocalState::Placeholder;
  auto stored = store::item_path(conn, item.id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto path = store::relative_item_path(engine.sync_root, *stored);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto content = local::marked_content(engine.sync_root, *path, item.size);
  if (!content) return false;
  if (*content == local::MarkedContent::Untouched) return true;
  // This answer has a side effect on disk, so ask only when a false result leads to the file being
  // kept and queued.
  local::unmark_users_file(engine.sync_root, *path);
  return false;
}

}  // namespace

Result<void> forget_file_node(store::Connection& conn, const store::ItemRow& item,
                              const Uuid& space_id) {
  if (auto cleared = store::set_item_node_id(conn, item.id, std::nullopt); !cleared) return cleared;
  if (auto forgotten = store::set_item_remote_fields(conn, item.id, item.parent_id, item.name, 0, 0,
                                                     std::nullopt, std::nullopt);
      !forgotten) {
    return forgotten;
  }
  // The content job expects this state: it turns a Dirty item Uploading before chunking.
  if (auto dirty = store::set_item_local_state(conn, item.id, store::LocalState::Dirty); !dirty) {
    return dirty;
  }
  auto queued = store::enqueue_upload(conn, item.id, store::UploadOp::Content, space_id,
                                      std::nullopt, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

Result<void> recreate_kept_subtree(const EngineShared& engine, store::Connection& conn,
                                   const store::ItemRow& item, events::ItemChangeList& changes,
                                   std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) {
    return fail(CoreError::invalid_input("folder nesting too deep"));
  }
  // Depth 0 is the item the caller named, so a queued move does not spare it; for a descendant it
  // leaves the whole branch below untouched too.
  if (depth > 0) {
    // Moved in here from elsewhere, its node may still stand: its own move finds out.
    auto moving = store::upload_op_queued(conn, item.id, store::UploadOp::Move);
    if (!moving) return std::unexpected(std::move(moving.error()));
    if (*moving) return {};
  }
  if (item.kind == store::ItemKind::File) {
    auto server_only = only_on_server(engine, conn, item);
    if (!server_only) return std::unexpected(std::move(server_only.error()));
    if (*server_only) return drop_placeholder(engine, conn, item, changes);
    // A download of the gone node must not replace what is kept.
    if (auto cleared = store::clear_download_request(conn, item.id); !cleared) return cleared;
    return forget_file_node(conn, item, item.space_id);
  }
  // Children queued below wait for this folder, since the content job defers while the parent has
  // no node.
  if (auto forgotten = forget_folder_node(conn, item); !forgotten) return forgotten;
  std::int64_t after = 0;
  for (;;) {
    auto page = store::list_children_page(conn, item.id, after, kChildPage);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    // The cursor is the last id, not an offset, because the loop may delete rows: with 10 of the
    // first 512 children dropped, an offset of 512 would skip 10 others. 600 children take three
    // reads: 512, 88 and an empty page that ends the walk.
    after = page->back().id;
    for (const store::ItemRow& child : *page) {
      if (auto done = recreate_kept_subtree(engine, conn, child, changes, depth + 1); !done) {
        return done;
      }
    }
  }
}

}  // namespace zimbrel::core::engine
