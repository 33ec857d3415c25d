#include "engine/conflicts/remote_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "files/beneath.hpp"
#include "files/modes.hpp"
#include "files/tree_modes.hpp"
#include "local/placeholder.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;

// The entry's place in the sync root.
Result<std::filesystem::path> entry_path(const EngineShared& engine, store::Connection& conn,
                                         std::int64_t item_id) {
  auto path = store::item_path(conn, item_id);
  if (!path) return path;
  return store::relative_item_path(engine.sync_root, *path);
}

// The adapter removes the entry, then the rows go.
Result<void> delete_entry_and_rows(const EngineShared& engine, store::Connection& conn,
                                   const store::SpaceRow& space, const store::ItemRow& row) {
  auto record = item_record(engine, conn, row, space);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto deleted = engine.adapter->delete_item(*record); !deleted) return deleted;
  return store::delete_subtree_rows(conn, row.id);
}

Result<bool> remove_file(const EngineShared& engine, store::Connection& conn,
                         const store::SpaceRow& space, const store::ItemRow& row,
                         events::ItemChangeList& changes) {
  if (store::has_local_changes(row.local_state)) return false;
  if (engine.adapter->works_on_paths()) {
    auto path = entry_path(engine, conn, row.id);
    if (!path) return std::unexpected(std::move(path.error()));
    const auto entry = files::stat_local_beneath(engine.sync_root, *path);
    // A placeholder only touched holds nothing of the user's; one written into holds the user's
    // bytes, which the node's delete leaves no content to be kept beside (marked_file.hpp).
    const auto marked = entry && !entry->is_dir && !entry_as_synced(row, *entry)
                            ? local::marked_content(engine.sync_root, *path, row.size)
                            : std::nullopt;
    if (marked && *marked != local::MarkedContent::Untouched) {
      local::unmark_users_file(engine.sync_root, *path);
    }
    if (entry && !entry_as_synced(row, *entry) && marked != local::MarkedContent::Untouched) {
      // Edited since the last sync: the edit goes up as a new version instead.
      if (auto dirty = store::set_item_local_state(conn, row.id, LocalState::Dirty); !dirty) {
        return std::unexpected(std::move(dirty.error()));
      }
      auto queued = store::enqueue_upload(conn, row.id, store::UploadOp::Content, row.space_id,
                                          row.node_id, std::nullopt);
      if (!queued) return std::unexpected(std::move(queued.error()));
      return false;
    }
  }
  if (auto gone = delete_entry_and_rows(engine, conn, space, row); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  events::push_item_change(changes, events::ItemRemoved{.node_id = row.node_id, .item_id = row.id});
  return true;
}

}  // namespace

// The parent keeps the mode it had, so that a sync root or team container never stays read-only
// for the spaces beside it; for the removal it gets only its owner's write bit, so that a private
// parent is never opened to others, not even for a moment.
void remove_empty_folder(const EngineShared& engine, const std::filesystem::path& folder) {
  auto at = files::open_parent_beneath(engine.sync_root, folder);
  if (!at) return;
  struct stat st {};
  const bool known = ::fstat(at->dir.get(), &st) == 0;
  const mode_t mode = st.st_mode & 07777;
  const bool opened = known && files::writable_folder_mode(mode) != mode;
  if (opened) (void)::fchmod(at->dir.get(), files::writable_folder_mode(mode));
  (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
  if (opened) (void)::fchmod(at->dir.get(), mode);
}

bool entry_as_synced(const store::ItemRow& row, const LocalStat& entry) {
  const auto size = static_cast<std::int64_t>(entry.size);
  const bool as_stored = row.local_size && row.local_mtime && *row.local_size == size &&
                         *row.local_mtime == entry.mtime;
  if (row.local_state == LocalState::Hydrated) return as_stored;
  return as_stored || (row.size == size && row.mtime == entry.mtime);
}

Result<bool> remove_remote_subtree(const EngineShared& engine, store::Connection& conn,
                                   const store::SpaceRow& space, const store::ItemRow& row,
                                   events::ItemChangeList& changes, SubtreeRemoval why,
                                   std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) {
    return fail(CoreError::invalid_input("folder nesting too deep"));
  }
  if (row.kind == store::ItemKind::File) return remove_file(engine, conn, space, row, changes);
  if (why == SubtreeRemoval::Deleted && !row.node_id) {
    // Made here and never sent: the user's own, and what it holds may have come from elsewhere.
    auto unsent = store::upload_op_queued(conn, row.id, store::UploadOp::Mkdir);
    if (!unsent) return std::unexpected(std::move(unsent.error()));
    if (*unsent) return false;
  }

  const bool on_paths = engine.adapter->works_on_paths();
  auto local = store::subtree_has_local_changes(conn, row.id);
  if (!local) return std::unexpected(std::move(local.error()));
  if (*local || on_paths) {
    bool all_removed = true;
    std::int64_t after = 0;
    for (;;) {
      auto page = store::list_children_page(conn, row.id, after, kRemovalChildPage);
      if (!page) return std::unexpected(std::move(page.error()));
      if (page->empty()) break;
      after = page->back().id;
      for (const store::ItemRow& child : *page) {
        auto removed = remove_remote_subtree(engine, conn, space, child, changes, why, depth + 1);
        if (!removed) return removed;
        all_removed = all_removed && *removed;
      }
    }
    if (!all_removed) return false;
  }

  // Taken before the rows go.
  std::optional<std::filesystem::path> path;
  if (on_paths) {
    auto at = entry_path(engine, conn, row.id);
    if (!at) return std::unexpected(std::move(at.error()));
    path = std::move(*at);
  }
  if (path && why == SubtreeRemoval::AccessLost) {
    // Whatever is left in it was never synced: the user's only copy.
    remove_empty_folder(engine, *path);
    if (auto rows = store::delete_subtree_rows(conn, row.id); !rows) {
      return std::unexpected(std::move(rows.error()));
    }
  } else if (auto gone = delete_entry_and_rows(engine, conn, space, row); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  // A folder the adapter kept still holds entries of the user's; they are no removal to report.
  if (!path || !files::lstat_beneath(engine.sync_root, *path)) {
    events::push_item_change(changes,
                             events::ItemRemoved{.node_id = row.node_id, .item_id = row.id});
  }
  return true;
}

}  // namespace zimbrel::core::engine
