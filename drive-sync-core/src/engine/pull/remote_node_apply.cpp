#include "engine/pull/remote_node_apply.hpp"

#include <fmt/format.h>

#include "engine/base/awaited_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/item_view.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/pull/name_clearing.hpp"
#include "engine/pull/node_fields.hpp"
#include "files/beneath.hpp"
#include "local/placeholder.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/snapshot_rows.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;

Result<store::ItemRow> reload(store::Connection& conn, std::int64_t id) {
  auto row = store::load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", id)));
  return std::move(**row);
}

// A non-empty file the effective pin keeps local is asked for; an empty one has its content.
Result<void> settle_file_content(store::Connection& conn, store::Item& record) {
  if (record.kind != store::ItemKind::File) return {};
  if (record.size == 0) {
    auto set = store::set_item_local_state(conn, record.id, LocalState::Hydrated);
    if (set) record.local_state = LocalState::Hydrated;
    return set;
  }
  if (record.effective_pin != store::Pin::AlwaysLocal) return {};
  return store::request_download(conn, record.id, store::kPolicyPriority);
}

// Making the folder of `parent_id` again would leave one the server lacks beside the user's own
// (moved or removed before the scan saw it).
Result<void> scan_if_entry_gone(ApplyContext& context, store::Connection& conn,
                                std::int64_t parent_id) {
  auto gone = entry_gone(context, conn, parent_id);
  if (!gone) return std::unexpected(std::move(gone.error()));
  return *gone ? ask_for_scan(context) : Result<void>();
}

// Moves the item's entry to `name` under `parent_id`, as the server has it now.
Result<void> move_remote_item(ApplyContext& context, store::Connection& conn,
                              const store::ItemRow& row, std::int64_t parent_id,
                              const wire::Node& node) {
  auto cycle = store::is_same_or_ancestor(conn, row.id, parent_id);
  if (!cycle) return std::unexpected(std::move(cycle.error()));
  if (*cycle) return fail(CoreError::protocol("server moved a folder into itself"));
  if (auto asked = scan_if_entry_gone(context, conn, parent_id); !asked) return asked;
  auto cleared = clear_name_for_node(context, conn, parent_id, node, row.id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto old_path = store::item_path(conn, row.id);
  if (!old_path) return std::unexpected(std::move(old_path.error()));
  if (auto set = store::set_item_parent_and_name(conn, row.id, parent_id, node.name); !set) {
    return set;
  }
  auto moved = store::require_item(conn, row.id);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto record = item_record(context.engine, conn, *moved, context.space);
  if (!record) return std::unexpected(std::move(record.error()));
  // An entry never made has nothing to move; what stands at its old name is not its own.
  if (!entry_never_made(row) || !context.engine.adapter->works_on_paths()) {
    if (auto done = context.engine.adapter->move_item(*record, old_path->native()); !done) {
      return done;
    }
  }
  note_moved_entry(context, row, *old_path, record->path);
  clear_path_cache(context);
  events::push_item_change(context.changes, events::ItemChanged{.item = std::move(*record)});
  return {};
}

// An item without an entry yet: its name cleared, then placed under `parent_id` as `node.name`.
Result<void> place_orphan(ApplyContext& context, store::Connection& conn, const store::ItemRow& row,
                          std::int64_t parent_id, const wire::Node& node) {
  if (auto asked = scan_if_entry_gone(context, conn, parent_id); !asked) return asked;
  auto cleared = clear_name_for_node(context, conn, parent_id, node, row.id);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  if (auto set = store::set_item_parent_and_name(conn, row.id, parent_id, node.name); !set) {
    return set;
  }
  if (auto gone = store::delete_pending_parent(conn, row.id); !gone) return gone;
  auto placed = reload(conn, row.id);
  if (!placed) return std::unexpected(std::move(placed.error()));
  return place_remote_item(context, conn, *placed);
}

enum class PlaceholderEntry : std::uint8_t { AsMade, Changed, Missing };

// A placeholder that cannot be looked at (a folder on the way the user locked) is neither gone nor
// edited by the user: its new version waits. The error names the file and why, and fails the
// page, which is tried again; passed over, the version would never come here.
Result<void> within_reach(const EngineShared& engine, const store::Item& record) {
  if (!engine.adapter->works_on_paths()) return {};
  auto path = store::relative_item_path(engine.sync_root, record.path);
  if (!path) return {};
  auto seen = files::lstat_beneath(engine.sync_root, *path);
  if (seen || !files::is_permission_error(seen.error())) return {};
  const IoError* io = seen.error().io_error();
  std::string text = fmt::format("\"{}\": {}", utf8_lossy(record.path.native()),
                                 io != nullptr ? io->text() : seen.error().text());
  return std::unexpected(std::move(seen.error()).shown_as(std::move(text)));
}

// Whether a Placeholder's entry is still the one the engine made, so rewriting it loses nothing.
PlaceholderEntry placeholder_entry(const EngineShared& engine, const store::ItemRow& row,
                                   const store::Item& record) {
  if (!engine.adapter->works_on_paths()) return PlaceholderEntry::AsMade;
  auto path = store::relative_item_path(engine.sync_root, record.path);
  if (!path) return PlaceholderEntry::Changed;
  const auto entry = files::stat_local_beneath(engine.sync_root, *path);
  if (!entry) {
    // Anything else there (a link, a pipe) is not gone, but changed.
    return is_missing(engine.sync_root, *path) ? PlaceholderEntry::Missing
                                               : PlaceholderEntry::Changed;
  }
  if (entry->is_dir) return PlaceholderEntry::Changed;
  if (entry_as_synced(row, *entry)) return PlaceholderEntry::AsMade;
  // Only touched: still marked, holding no data at its made length, it has nothing of the user's
  // to lose.
  return local::nothing_written_into(entry->allocated, entry->size, row.size,
                                     local::has_mode_000(engine.sync_root, *path)) &&
                 local::has_placeholder_mark(engine.sync_root, *path)
             ? PlaceholderEntry::AsMade
             : PlaceholderEntry::Changed;
}

Result<void> update_placeholder(ApplyContext& context, store::Connection& conn,
                                const store::ItemRow& row, const wire::Node& node) {
  auto before = item_with_cached_path(context, conn, row);
  if (!before) return std::unexpected(std::move(before.error()));
  if (auto reached = within_reach(context.engine, *before); !reached) return reached;
  // A placeholder the user replaced (or removed) before the scan saw it is the scan's: its upload
  // meets the new version as a conflict instead of being overwritten here. One the user moved
  // (alone or with its folder) is untouched where it went: the scan records the move first, or
  // the new version would be passed for good.
  // One never made (its download places it) has nothing on disk to rewrite: anything at its name
  // is the user's, and the scan's.
  const bool never_made = entry_never_made(row) && context.engine.adapter->works_on_paths();
  if (never_made) {
    auto path = store::relative_item_path(context.engine.sync_root, before->path);
    if (!path || !is_missing(context.engine.sync_root, *path)) return ask_for_scan(context);
  } else {
    const PlaceholderEntry entry = placeholder_entry(context.engine, row, *before);
    if (entry == PlaceholderEntry::Missing) {
      if (auto asked = ask_for_scan(context); !asked) return asked;
    }
    if (entry != PlaceholderEntry::AsMade) return {};
  }
  if (auto set = store::set_item_remote_fields(conn, row.id, row.parent_id, row.name,
                                               stored_size(node.size_bytes), node.modified_at,
                                               node.content_hash, node.current_version_id);
      !set) {
    return set;
  }
  auto updated = store::require_item(conn, row.id);
  if (!updated) return std::unexpected(std::move(updated.error()));
  auto record = item_with_cached_path(context, conn, *updated);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!never_made || !placed_by_download(context.engine, *record)) {
    if (auto done = context.engine.adapter->update_item(*record); !done) return done;
    if (context.made != nullptr && context.engine.adapter->works_on_paths()) {
      context.made->push_back({.path = record->path,
                               .size = record->size,
                               .modified_at = record->modified_at,
                               .previous = std::move(*before)});
    }
    if (auto stat = refresh_local_stat(context.engine, conn, *record); !stat) return stat;
  }
  // A download on its way brings the version the row had and its commit writes that over this
  // one; renewed, its request outlives that commit and fetches this version after it.
  if (row.version_id != node.current_version_id) {
    if (auto renewed = store::renew_download_request(conn, row.id); !renewed) return renewed;
  }
  if (auto settled = settle_file_content(conn, *record); !settled) return settled;
  events::push_item_change(context.changes, events::ItemChanged{.item = std::move(*record)});
  return {};
}

// The content of a file the server changed, by its local state.
Result<void> apply_content(ApplyContext& context, store::Connection& conn,
                           const store::ItemRow& row, const wire::Node& node) {
  if (row.kind == store::ItemKind::Folder) return {};
  const bool new_version = row.version_id != node.current_version_id;
  switch (row.local_state) {
    case LocalState::Hydrated:
      if (!new_version) return {};
      return store::request_download(conn, row.id, store::kPolicyPriority);
    case LocalState::Placeholder:
      if (!new_version && row.size == stored_size(node.size_bytes) &&
          row.mtime == node.modified_at) {
        return {};
      }
      return update_placeholder(context, conn, row, node);
    case LocalState::Dirty:
    case LocalState::Uploading:
    case LocalState::Conflict:
      // The local edit stays and keeps its base version, unless the new version is this device's
      // own upload of the same content.
      if (!new_version) return {};
      if (node.updated_by_device_id == context.engine.device_id && node.content_hash &&
          row.content_hash && *node.content_hash == *row.content_hash) {
        return store::set_item_remote_fields(conn, row.id, row.parent_id, row.name,
                                             stored_size(node.size_bytes), node.modified_at,
                                             node.content_hash, node.current_version_id);
      }
      return {};
  }
  return {};
}

}  // namespace

Result<store::Item> item_with_cached_path(ApplyContext& context, store::Connection& conn,
                                          const store::ItemRow& row) {
  if (!row.parent_id) return item_record(context.engine, conn, row, context.space);
  auto parent = cached_path_and_pin(context, conn, *row.parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::optional<store::Pin> pin =
      row.pin != store::Pin::Inherit ? std::optional<store::Pin>(row.pin) : parent->pin;
  store::Item item =
      build_item_view(context.engine, row, context.space, parent->path / row.name, pin);
  if (auto staged = store::apply_staged_edit(conn, item); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return item;
}

Result<void> place_remote_item(ApplyContext& context, store::Connection& conn,
                               const store::ItemRow& row) {
  auto record = item_with_cached_path(context, conn, row);
  if (!record) return std::unexpected(std::move(record.error()));
  // A file this device downloads at once shows up whole when its download lands, not as a
  // placeholder meanwhile. Its folder is made as a placeholder's would be, so that a link on the
  // way stops the page here too.
  if (placed_by_download(context.engine, *record)) {
    auto path = store::relative_item_path(context.engine.sync_root, record->path);
    if (!path) return std::unexpected(std::move(path.error()));
    auto folder = files::make_dirs_beneath(context.engine.sync_root, path->parent_path());
    if (!folder) return std::unexpected(std::move(folder.error()));
  } else {
    if (auto made = context.engine.adapter->materialize_item(*record); !made) return made;
    if (context.made != nullptr && context.engine.adapter->works_on_paths()) {
      context.made->push_back({.path = record->path,
                               .folder = record->kind == store::ItemKind::Folder,
                               .size = record->size,
                               .modified_at = record->modified_at});
    }
    if (auto stat = refresh_local_stat(context.engine, conn, *record); !stat) return stat;
  }
  if (auto settled = settle_file_content(conn, *record); !settled) return settled;
  // A folder that waited for its parent was kept as a Placeholder; once made it is whole, as
  // one made at once is.
  if (record->kind == store::ItemKind::Folder && record->local_state != LocalState::Hydrated) {
    if (auto set = store::set_item_local_state(conn, record->id, LocalState::Hydrated); !set) {
      return set;
    }
    record->local_state = LocalState::Hydrated;
  }
  if (!context.snapshot()) {
    events::push_item_change(context.changes, events::ItemChanged{.item = std::move(*record)});
  }
  return {};
}

Result<std::int64_t> create_remote_item(ApplyContext& context, store::Connection& conn,
                                        std::int64_t parent_id, const wire::Node& node) {
  if (auto asked = scan_if_entry_gone(context, conn, parent_id); !asked) {
    return std::unexpected(std::move(asked.error()));
  }
  auto taken = clear_name_for_node(context, conn, parent_id, node, std::nullopt);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return **taken;
  const store::ItemKind kind = item_kind_of(node.kind);
  auto id = store::insert_item(
      conn, {.space_id = context.space.id,
             .node_id = node.id,
             .parent_id = parent_id,
             .name = node.name,
             .kind = kind,
             .size = stored_size(node.size_bytes),
             .mtime = node.modified_at,
             .content_hash = node.content_hash,
             .version_id = node.current_version_id,
             .local_state =
                 kind == store::ItemKind::Folder ? LocalState::Hydrated : LocalState::Placeholder});
  if (!id) return id;
  auto row = reload(conn, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (auto placed = place_remote_item(context, conn, *row); !placed) {
    return std::unexpected(std::move(placed.error()));
  }
  return *id;
}

Result<void> update_remote_item(ApplyContext& context, store::Connection& conn,
                                const store::ItemRow& row, std::int64_t parent_id,
                                const wire::Node& node) {
  const bool orphan = row.parent_id == store::kWaitingForParent;
  const bool in_place = row.parent_id == parent_id && row.name == node.name;
  bool moved = false;
  if (orphan) {
    if (auto placed = place_orphan(context, conn, row, parent_id, node); !placed) return placed;
  } else {
    // An item a snapshot left under its old parent waits no more once its parent is known.
    if (auto gone = store::delete_pending_parent(conn, row.id); !gone) return gone;
    // Only a move asks whether the user moved it first: the feed brings this device's own
    // commits back in place, and those need no lookup.
    if (!in_place) {
      auto move_pending = store::upload_op_queued(conn, row.id, store::UploadOp::Move);
      if (!move_pending) return std::unexpected(std::move(move_pending.error()));
      if (!*move_pending) {
        if (auto done = move_remote_item(context, conn, row, parent_id, node); !done) return done;
        moved = true;
      }
    }
  }
  if (row.kind == store::ItemKind::Folder) return {};
  // Left in place, the row is still as the caller read it.
  if (!orphan && !moved) return apply_content(context, conn, row, node);
  auto current = reload(conn, row.id);
  if (!current) return std::unexpected(std::move(current.error()));
  return apply_content(context, conn, *current, node);
}

Result<void> place_pending_item(ApplyContext& context, store::Connection& conn,
                                const store::ItemRow& row, std::int64_t parent_id) {
  const wire::Node node = node_of_row(row);
  if (row.parent_id == store::kWaitingForParent) {
    return place_orphan(context, conn, row, parent_id, node);
  }
  if (auto gone = store::delete_pending_parent(conn, row.id); !gone) return gone;
  if (row.parent_id == parent_id) return {};
  return move_remote_item(context, conn, row, parent_id, node);
}

Result<void> rename_team_space_root(const EngineShared& engine, store::Connection& conn,
                                    const Uuid& space_id, events::ItemChangeList& changes) {
  auto space = store::load_space(conn, space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return fail(CoreError::protocol("renamed space is missing"));
  if (!(*space)->root_item_id) return fail(CoreError::protocol("renamed space has no local root"));
  auto root = reload(conn, *(*space)->root_item_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto record = item_record(engine, conn, *root, **space);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto done = engine.adapter->update_item(*record); !done) return done;
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*record)});
  return {};
}

}  // namespace zimbrel::core::engine
