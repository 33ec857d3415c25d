/*
 * Keeps a staged edit that its space can no longer take, by one of two routes. save_staged_change
 * reads the spaces and picks: with a personal space that has a root item, the staged file changes
 * hands and becomes the content of a new item there; without one, its bytes are copied into the
 * saved-changes folder. The first route works through rows on the caller's connection and then the
 * adapter, the second touches only the file system. Both append what happened to `changes`, and
 * both stop at the first error without undoing earlier steps, so the caller must not commit or
 * publish after a failure.
 */
#include "engine/conflicts/save_staged.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/base/staged_dir.hpp"
#include "engine/conflicts/child_names.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/saved_change_move.hpp"
#include "engine/conflicts/saved_change_paths.hpp"
#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/tree_copy.hpp"
#include "files/tree_modes.hpp"
#include "store/conflict_log.hpp"
#include "store/items.hpp"
#include "store/upload_queue.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// The last component of `path` when it is a plain UTF-8 name.
Result<std::string> file_name_of(const std::filesystem::path& path) {
  // A path that ends in a slash has an empty filename(), so "docs/" is refused just as ".." is.
  std::string name = path.filename().native();
  if (name.empty() || name == "." || name == ".." || !wire::is_valid_utf8(name)) {
    return fail(CoreError::invalid_input("path without a file name"));
  }
  return name;
}

// Needs `personal.root_item_id` to be set, since it is dereferenced unchecked; save_staged_change
// tests it. The order is folders, name, item row, staged row, queue row, adapter, conflict: each
// step uses an id, a row or a path that an earlier one produced.
Result<void> save_in_personal_space(const EngineShared& engine, store::Connection& conn,
                                    const store::SpaceRow& personal, const store::SpaceRow& space,
                                    std::optional<std::int64_t> item_id,
                                    const std::filesystem::path& item_path,
                                    const store::StagedRow& staged,
                                    events::ItemChangeList& changes) {
  // With the local folder "Team", "Team/a/b.txt" becomes "a/b.txt": the file name is "b.txt" and
  // "a" is the one folder to rebuild.
  const std::filesystem::path rest = path_within_space(item_path, space.local_dir);
  auto file_name = file_name_of(rest);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  // `folder` is a cursor: each call gets the id from the call before as its parent, starting at
  // the personal root item.
  auto folder =
      ensure_child_folder(engine, conn, personal, *personal.root_item_id, "Conflicts", changes);
  if (!folder) return std::unexpected(std::move(folder.error()));
  folder = ensure_child_folder(engine, conn, personal, *folder, space_folder_component(space.name),
                               changes);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Counted before the test, so kMaxTreeDepth + 1 folders pass and the next one fails. A file
  // directly in its space has an empty parent path and skips the loop, landing in the space's own
  // folder.
  std::uint32_t levels = 0;
  for (const auto& part : rest.parent_path()) {
    if (++levels > files::kMaxTreeDepth + 1) {
      return fail(CoreError::invalid_input("folder nesting too deep"));
    }
    const std::string& text = part.native();
    if (!wire::is_valid_utf8(text)) return fail(path_not_unicode_error());
    // A root, "." or ".." component names no folder; such a path never comes from items.
    const std::string name = text == "/" || text == "." || text == ".." ? "_" : text;
    folder = ensure_child_folder(engine, conn, personal, *folder, name, changes);
    if (!folder) return std::unexpected(std::move(folder.error()));
  }
  // The name is built in conflict-copy form even when the plain name would be free. This has to
  // follow the loop, because the name must be free in the last folder reached.
  auto name = free_child_file_name(
      engine, conn, *folder,
      conflict_copy_name(*file_name, engine.device_name, local_now_micros(engine), engine.english));
  if (!name) return std::unexpected(std::move(name.error()));

  // The size and mtime come from the staged row, not from the lost item, so the new item describes
  // the content that is really kept.
  auto id = store::insert_item(conn, {.space_id = personal.id,
                                      .parent_id = *folder,
                                      .name = *name,
                                      .kind = store::ItemKind::File,
                                      .size = staged.size,
                                      .mtime = staged.mtime,
                                      .local_state = store::LocalState::Dirty});
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto set = store::set_item_local_file(conn, *id, std::nullopt, staged.size, staged.mtime);
      !set) {
    return set;
  }
  // The copied row keeps `file`, so the new item takes over the same file in the staging folder
  // and no bytes are moved. The new item has no earlier version on the server, hence no base
  // version to compare with.
  store::StagedRow moved = staged;
  moved.item_id = *id;
  moved.base_version = std::nullopt;
  moved.shell_has = false;
  if (auto put = store::put_staged(conn, moved); !put) return put;
  // content_job later finds the source through the staged row of this item id. Without that row,
  // and with an adapter that does not work on paths, it would treat the source as missing and drop
  // the queue row, so both rows belong in one transaction.
  auto queued = store::enqueue_upload(conn, *id, store::UploadOp::Content, personal.id,
                                      std::nullopt, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));

  // Read back after the writes above, so that the record given to the adapter and to the event
  // shows the stored state.
  auto row = store::require_item(conn, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto item = item_record(engine, conn, *row, personal);
  if (!item) return std::unexpected(std::move(item.error()));
  // A failure here returns before the conflict is logged or reported, so no conflict names a copy
  // the adapter did not create.
  if (auto made = engine.adapter->materialize_item(*item); !made) return made;

  // One reading of the clock serves both the stored conflict and its event, so their times agree.
  const Micros now = engine_now_micros(engine);
  auto conflict =
      store::log_conflict(conn, item_id, store::ConflictKind::ReadOnly, item_path, item->path, now);
  if (!conflict) return std::unexpected(std::move(conflict.error()));
  // Pushed before ItemChanged because it still reads `item->path`; the push below moves the item
  // away.
  events::push_item_change(changes, events::ConflictKept{.record = {
                                                             .id = *conflict,
                                                             .item_id = item_id,
                                                             .kind = store::ConflictKind::ReadOnly,
                                                             .original_path = item_path.native(),
                                                             .copy_path = item->path.native(),
                                                             .created_at = now,
                                                         }});
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*item)});
  return {};
}

// Takes no connection and writes no rows; the Preserved report is the only trace besides the copy
// itself.
Result<void> save_in_saved_changes(const EngineShared& engine, const store::SpaceRow& space,
                                   const std::filesystem::path& item_path,
                                   const store::StagedRow& staged,
                                   events::ItemChangeList& changes) {
  // Opens the folder that holds the staged file. Doing so first means that a failure here leaves
  // no new saved-changes folder behind.
  auto source = files::open_parent_beneath(engine.sync_root, staged_path() / staged.file);
  if (!source) return std::unexpected(std::move(source.error()));
  std::filesystem::path folder;
  auto dir = open_saved_change_folder(engine, space, item_path, folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto file_name = file_name_of(item_path);
  if (!file_name) return std::unexpected(std::move(file_name.error()));
  // The name is only looked up, not reserved. The exclusive copy below fails if something takes it
  // in between, instead of overwriting it.
  auto target = free_saved_change_path(folder, *file_name, false, engine);
  if (!target) return std::unexpected(std::move(target.error()));
  auto copied = files::copy_file_exclusive(source->dir.get(), source->name, dir->get(),
                                           target->filename().native());
  if (!copied) return copied;
  // The folder is synced before the report, so the user is not told of a copy whose directory
  // entry a power loss could still undo.
  if (auto synced = files::sync_fd(dir->get()); !synced) return synced;
  events::push_item_change(changes, preserved_report(space.name, *target));
  return {};
}

}  // namespace

// The choice is made once: an error while reading the spaces or in the personal space is returned
// and does not fall back to the saved-changes folder.
Result<void> save_staged_change(const EngineShared& engine, store::Connection& conn,
                                const store::SpaceRow& space, std::optional<std::int64_t> item_id,
                                const std::filesystem::path& item_path,
                                const store::StagedRow& staged, events::ItemChangeList& changes) {
  auto spaces = store::select_spaces(conn);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  const store::SpaceRow* personal = find_personal_space(*spaces);
  // Both tests are needed: a personal space without a root item offers no parent for the
  // "Conflicts" folder.
  if (personal != nullptr && personal->root_item_id) {
    return save_in_personal_space(engine, conn, *personal, space, item_id, item_path, staged,
                                  changes);
  }
  return save_in_saved_changes(engine, space, item_path, staged, changes);
}

}  // namespace zimbrel::core::engine
