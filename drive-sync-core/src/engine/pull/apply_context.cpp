/*
 * Looks up item paths, node ids and queued deletes for one page, and undoes on disk what a failed
 * page did there. Lookups fill caches in the page's ApplyContext, so whatever changes rows
 * underneath them must clear them before the next lookup. A page that finds the disk ahead of its
 * rows ends itself through an error plus a flag that the page task reads afterwards. The undo
 * works from the page's list of made entries, not from the database, whose rows are already rolled
 * back by then.
 */
#include "engine/pull/apply_context.hpp"

#include <cerrno>

#include "engine/base/engine_shared.hpp"
#include "files/beneath.hpp"
#include "files/no_replace.hpp"
#include "local/leftovers.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

Result<store::ItemPathAndPin> cached_path_and_pin(ApplyContext& context, store::Connection& conn,
                                                  std::int64_t item_id) {
  if (auto hit = context.path_cache.find(item_id); hit != context.path_cache.end()) {
    return hit->second;
  }
  auto walked = store::item_path_and_pin(conn, item_id);
  if (!walked) return walked;
  // Emptied before the insert, so the size never passes the limit: with 256 items held, a new one
  // leaves the map with a single entry.
  if (context.path_cache.size() >= kPathCacheEntries) context.path_cache.clear();
  context.path_cache.emplace(item_id, *walked);
  return walked;
}

Result<store::ItemPathAndPin> cached_item_path(ApplyContext& context, store::Connection& conn,
                                               const store::ItemRow& row) {
  return context.item_paths.walk(conn, row);
}

Result<std::optional<std::int64_t>> resolve_item_by_node(ApplyContext& context,
                                                         store::Connection& conn,
                                                         const Uuid& node_id) {
  if (auto hit = context.node_cache.find(node_id); hit != context.node_cache.end()) {
    return std::optional<std::int64_t>(hit->second);
  }
  auto found = store::item_id_by_node_id(conn, node_id);
  // A miss is not cached, because a later change in the same page may create the item for this
  // node.
  if (!found || !*found) return found;
  if (context.node_cache.size() >= kNodeCacheEntries) context.node_cache.clear();
  context.node_cache.emplace(node_id, **found);
  return found;
}

Result<std::optional<std::optional<Uuid>>> queued_delete(ApplyContext& context,
                                                         store::Connection& conn,
                                                         const Uuid& node_id) {
  if (!context.deleting) {
    auto deletes = store::queued_deletes(conn, context.space.id);
    if (!deletes) return std::unexpected(std::move(deletes.error()));
    context.deleting = std::move(*deletes);
  }
  const auto found = context.deleting->find(node_id);
  if (found == context.deleting->end()) return std::optional<std::optional<Uuid>>();
  // The outer optional says whether a delete is queued, the inner one which version it removes; an
  // empty inner value is still a queued delete.
  return std::optional<std::optional<Uuid>>(found->second);
}

Result<void> ask_for_scan(ApplyContext& context) {
  if (!context.scan_first) return {};
  // Set before failing, since the error alone does not tell the page task that a second run is
  // wanted.
  context.scan_asked = true;
  return fail(CoreError::file_changed());
}

Result<bool> entry_gone(ApplyContext& context, store::Connection& conn, std::int64_t item_id) {
  if (!context.engine.adapter->works_on_paths()) return false;
  auto item = cached_path_and_pin(context, conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto path = store::relative_item_path(context.engine.sync_root, item->path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Only nothing at all: a link or a file there is the page's to refuse, as before.
  return is_missing(context.engine.sync_root, *path);
}

bool is_missing(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto entry = files::lstat_beneath(root, path);
  // Any other failure, such as denied permission, counts as something being there, so it asks for
  // no scan.
  return !entry && files::is_os_error(entry.error(), ENOENT);
}

// node_cache stays: a move or rename changes an item's path and parent, not which item a node
// belongs to.
void clear_path_cache(ApplyContext& context) {
  context.path_cache.clear();
  context.item_paths = {};
  context.placed_parents.clear();
}

void clear_caches(ApplyContext& context) {
  clear_path_cache(context);
  // Otherwise a node could still resolve to the id of a removed row.
  context.node_cache.clear();
}

void note_moved_entry(ApplyContext& context, const store::ItemRow& row,
                      const std::filesystem::path& old_path, const std::filesystem::path& path) {
  // Without a known inode the entry there might not be the one moved: it stays.
  if (context.made == nullptr || !row.file_id || !context.engine.adapter->works_on_paths()) return;
  context.made->push_back({.path = path, .moved_from = old_path, .file_id = *row.file_id});
}

void take_back_made_entries(const EngineShared& engine, const std::vector<MadeEntry>& made) {
  // Backwards, so a folder's contents go before the folder is tried, and an entry moved from a to
  // b and then to c returns to b before a.
  for (auto entry = made.rbegin(); entry != made.rend(); ++entry) {
    auto path = store::relative_item_path(engine.sync_root, entry->path);
    // One entry that cannot be resolved does not stop the rest from being undone.
    if (!path) continue;
    if (entry->moved_from) {
      auto from = store::relative_item_path(engine.sync_root, *entry->moved_from);
      const auto seen = files::stat_local_beneath(engine.sync_root, *path);
      // The inode is unsigned on disk and signed in the row, hence the cast before comparing.
      if (from && seen && seen->file_id &&
          static_cast<std::int64_t>(*seen->file_id) == entry->file_id) {
        (void)files::rename_noreplace_beneath(engine.sync_root, *path, *from);
      }
    } else if (entry->folder) {
      local::remove_made_folder(engine.sync_root, *path);
    } else if (entry->previous) {
      // Checked against the size and time the page wrote, so content that arrived since is not
      // overwritten by the earlier item.
      if (local::is_made_placeholder(engine.sync_root, *path, entry->size, entry->modified_at)) {
        (void)engine.adapter->update_item(*entry->previous);
      }
    } else {
      local::remove_made_placeholder(engine.sync_root, *path, entry->size, entry->modified_at);
    }
  }
}

}  // namespace zimbrel::core::engine
