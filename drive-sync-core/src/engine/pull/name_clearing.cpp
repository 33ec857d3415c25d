#include "engine/pull/name_clearing.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "chunking/file_meta.hpp"
#include "chunking/hash_file.hpp"
#include "engine/base/awaited_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/conflicts/conflict_copy.hpp"
#include "engine/conflicts/forget_subtree.hpp"
#include "engine/conflicts/free_numbered_name.hpp"
#include "engine/conflicts/set_aside.hpp"
#include "engine/pull/node_fields.hpp"
#include "engine/scan/reconcile.hpp"
#include "engine/scan/scan_context.hpp"
#include "engine/uploads/local_content.hpp"
#include "engine/uploads/own_commits.hpp"
#include "files/beneath.hpp"
#include "local/leftovers.hpp"
#include "local/parent_dance.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/settings.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::LocalState;

enum class ContentVerdict { TakeOver, Conflict };

// Whether the occupant already holds the node's content. Its file is hashed only when it has no
// stored hash and its size is the node's; anything unreadable counts as other content.
ContentVerdict compare_content(ApplyContext& context, store::Connection& conn,
                               const store::ItemRow& occupant, const wire::Node& node) {
  if (node.kind != wire::NodeKind::File || !node.content_hash) return ContentVerdict::Conflict;
  if (occupant.content_hash) {
    return *occupant.content_hash == *node.content_hash ? ContentVerdict::TakeOver
                                                        : ContentVerdict::Conflict;
  }
  auto where = local_content_path(context.engine, conn, occupant.id);
  if (!where || !*where) return ContentVerdict::Conflict;
  const auto seen = files::stat_local_beneath(context.engine.sync_root, **where);
  if (!seen || seen->is_dir || seen->size != node.size_bytes) return ContentVerdict::Conflict;
  auto file = files::open_file_beneath(context.engine.sync_root, **where);
  if (!file) return ContentVerdict::Conflict;
  auto hashed = common::hash_file(std::move(*file));
  if (!hashed || hashed->bytes != node.size_bytes) return ContentVerdict::Conflict;
  return hashed->hash == *node.content_hash ? ContentVerdict::TakeOver : ContentVerdict::Conflict;
}

// The occupant becomes the node's item with the node's server fields.
Result<void> adopt_node(store::Connection& conn, const store::ItemRow& occupant,
                        const wire::Node& node) {
  if (auto set = store::set_item_node_id(conn, occupant.id, node.id); !set) return set;
  return store::set_item_remote_fields(conn, occupant.id, occupant.parent_id, occupant.name,
                                       stored_size(node.size_bytes), node.modified_at,
                                       node.content_hash, node.current_version_id);
}

// The local file already holds the server's content: it is the node's item, synced.
Result<void> take_over(store::Connection& conn, const store::ItemRow& occupant,
                       const wire::Node& node) {
  if (auto adopted = adopt_node(conn, occupant, node); !adopted) return adopted;
  auto staged = store::load_staged(conn, occupant.id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (auto gone = store::delete_staged(conn, occupant.id); !gone) return gone;
  const LocalState state =
      !*staged || (*staged)->shell_has ? LocalState::Hydrated : LocalState::Placeholder;
  if (auto set = store::set_item_local_state(conn, occupant.id, state); !set) return set;
  auto dropped = store::delete_upload_ops(conn, occupant.id, true);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return {};
}

// On a space's first sync a local folder at the name of a server folder was there before the
// connection: the account added again over what its last connection kept, or over a copy. It is
// that folder, not another to set aside (which would double the drive): it takes the node over,
// and what it holds meets the nodes below one by one as the snapshot brings them.
bool folder_from_before(const ApplyContext& context, const store::ItemRow& occupant,
                        const wire::Node& node, std::optional<std::int64_t> item_id) {
  return !context.space.synced_once && !item_id && occupant.kind == ItemKind::Folder &&
         node.kind == wire::NodeKind::Folder;
}

// Whether the entry `seen` at `path` already holds the node: a folder for a folder, a file of the
// node's size and content hash for a file. Anything unreadable does not.
bool entry_holds_node(const EngineShared& engine, const std::filesystem::path& path,
                      const struct stat& seen, const wire::Node& node) {
  if (node.kind == wire::NodeKind::Folder) return S_ISDIR(seen.st_mode);
  if (!S_ISREG(seen.st_mode) || !node.content_hash ||
      static_cast<std::uint64_t>(seen.st_size) != node.size_bytes) {
    return false;
  }
  auto file = files::open_file_beneath(engine.sync_root, path);
  if (!file) return false;
  auto hashed = common::hash_file(std::move(*file));
  return hashed && hashed->bytes == node.size_bytes && hashed->hash == *node.content_hash;
}

Result<void> take_over_folder(store::Connection& conn, const store::ItemRow& occupant,
                              const wire::Node& node) {
  if (auto adopted = adopt_node(conn, occupant, node); !adopted) return adopted;
  if (auto set = store::set_item_local_state(conn, occupant.id, LocalState::Hydrated); !set) {
    return set;
  }
  // Its creation, the only row a folder without a node has.
  auto dropped = store::delete_upload_ops(conn, occupant.id, false);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  return {};
}

// What stands at the free-looking name on disk; the row now holding the name, if any.
Result<std::optional<store::ItemRow>> occupant_on_disk(ApplyContext& context,
                                                       store::Connection& conn,
                                                       std::int64_t parent_id,
                                                       const wire::Node& node,
                                                       std::optional<std::int64_t> item_id) {
  const EngineShared& engine = context.engine;
  auto parent = cached_path_and_pin(context, conn, parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto path = store::relative_item_path(engine.sync_root, parent->path / node.name);
  if (!path) return std::unexpected(std::move(path.error()));
  if (item_id && local_entry_is_item(engine, conn, *path, *item_id)) {
    return std::optional<store::ItemRow>();
  }
  auto seen = files::lstat_beneath(engine.sync_root, *path);
  if (!seen) return std::optional<store::ItemRow>();
  // A link, pipe or socket is the user's entry too; the adapter would replace it, or fail on it
  // at every pull. So would it on a folder of leftovers where a file goes, which the scan leaves
  // alone: it is set aside whole, as removing it could take a file the user just put in it.
  const bool odd = !S_ISREG(seen->st_mode) && !S_ISDIR(seen->st_mode);
  if (odd || (node.kind == wire::NodeKind::File && S_ISDIR(seen->st_mode) &&
              local::is_leftover_folder_of_placeholders(engine.sync_root, *path))) {
    auto aside = set_aside_entry(context.engine, &conn, parent_id, *path,
                                 context.space.permission == wire::Permission::Read);
    if (!aside) return std::unexpected(std::move(aside.error()));
    context.changes.rescan = true;
    return std::optional<store::ItemRow>();
  }
  // What a failed earlier page left here is the engine's own: replaced, or reused as it is.
  if (node.kind == wire::NodeKind::File &&
      local::is_leftover_placeholder(engine.sync_root, *path, node.size_bytes, node.modified_at)) {
    return std::optional<store::ItemRow>();
  }
  if (node.kind == wire::NodeKind::Folder && S_ISDIR(seen->st_mode) &&
      local::is_leftover_folder(engine.sync_root, *path)) {
    return std::optional<store::ItemRow>();
  }
  // One of another size, time or node holds nothing either (the scan leaves it to us): a file
  // node's placeholder replaces it; a folder can only be made once it is gone.
  const auto size = static_cast<std::uint64_t>(seen->st_size);
  const Micros mtime = common::micros_from_timespec(seen->st_mtim);
  if (S_ISREG(seen->st_mode) && local::is_made_placeholder(engine.sync_root, *path, size, mtime)) {
    if (node.kind == wire::NodeKind::Folder) {
      // Its folder is kept at 0555 in a read-only space.
      auto at = files::open_parent_beneath(engine.sync_root, *path);
      if (!at) return std::unexpected(std::move(at.error()));
      local::ParentDance dance(at->dir.get(), context.space.permission == wire::Permission::Read);
      local::remove_made_placeholder(engine.sync_root, *path, size, mtime);
    }
    return std::optional<store::ItemRow>();
  }
  // On a read-only space's first sync too, what already holds the node was there before the
  // connection: taken in to take the node over, not kept aside as a conflict copy.
  const bool before = !context.space.synced_once && !item_id &&
                      context.space.permission == wire::Permission::Read &&
                      entry_holds_node(engine, *path, *seen, node);
  return scan_in_local_entry(context, conn, parent_id, node.name, *path, before);
}

}  // namespace

Result<std::optional<std::int64_t>> clear_name_for_node(ApplyContext& context,
                                                        store::Connection& conn,
                                                        std::int64_t parent_id,
                                                        const wire::Node& node,
                                                        std::optional<std::int64_t> item_id) {
  using Answer = std::optional<std::int64_t>;
  auto found = store::find_child(conn, parent_id, node.name);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<store::ItemRow> occupant = std::move(*found);
  if (occupant && item_id && occupant->id == *item_id) occupant.reset();
  if (!occupant) {
    if (!context.engine.adapter->works_on_paths()) return Answer();
    auto on_disk = occupant_on_disk(context, conn, parent_id, node, item_id);
    if (!on_disk) return std::unexpected(std::move(on_disk.error()));
    if (!*on_disk || (item_id && (*on_disk)->id == *item_id)) return Answer();
    occupant = std::move(*on_disk);
  }

  if (occupant->node_id) {
    if (auto aside = move_item_aside(context, conn, *occupant); !aside) {
      return std::unexpected(std::move(aside.error()));
    }
    return Answer();
  }
  const ItemKind kind = item_kind_of(node.kind);
  if (!item_id && node.created_by_device_id == context.engine.device_id && occupant->kind == kind) {
    // The node is this device's own upload of the occupant, seen before the upload stored it. A
    // file node this device made once for an item deleted since may hold another device's edit
    // now: only content the occupant's upload sent makes it the occupant's.
    Result<bool> own = true;
    if (kind == ItemKind::File) own = holds_content_sent_for(conn, occupant->id, node);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) {
      if (auto adopted = adopt_node(conn, *occupant, node); !adopted) {
        return std::unexpected(std::move(adopted.error()));
      }
      return Answer(occupant->id);
    }
  }
  clear_path_cache(context);
  if (folder_from_before(context, *occupant, node, item_id)) {
    if (auto taken = take_over_folder(conn, *occupant, node); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return Answer(occupant->id);
  }
  const ContentVerdict verdict = occupant->kind == ItemKind::Folder
                                     ? ContentVerdict::Conflict
                                     : compare_content(context, conn, *occupant, node);
  // A folder is kept under another name; so is a file that would take the node over while the node
  // already has its item (the one being moved here): two rows cannot hold one node.
  if (occupant->kind == ItemKind::Folder || (verdict == ContentVerdict::TakeOver && item_id)) {
    if (auto aside = move_item_aside(context, conn, *occupant); !aside) {
      return std::unexpected(std::move(aside.error()));
    }
    return Answer();
  }
  if (verdict == ContentVerdict::TakeOver) {
    if (auto taken = take_over(conn, *occupant, node); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
    return Answer(occupant->id);
  }
  auto copy = make_conflict_copy(context.engine, conn, context.space, *occupant,
                                 store::ConflictKind::EditEdit, context.changes);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (auto forgot =
          forget_item_subtree(context.engine, conn, context.space, *occupant, context.changes);
      !forgot) {
    return std::unexpected(std::move(forgot.error()));
  }
  return Answer();
}

Result<void> move_item_aside(ApplyContext& context, store::Connection& conn,
                             const store::ItemRow& occupant) {
  if (!occupant.parent_id) return {};
  auto name = free_numbered_name(context.engine, conn, occupant);
  if (!name) return std::unexpected(std::move(name.error()));
  auto old_path = store::item_path(conn, occupant.id);
  if (!old_path) return std::unexpected(std::move(old_path.error()));
  if (auto set = store::set_item_parent_and_name(conn, occupant.id, *occupant.parent_id, *name);
      !set) {
    return set;
  }
  auto row = store::load_item(conn, occupant.id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", occupant.id)));
  auto record = item_record(context.engine, conn, **row, context.space);
  if (!record) return std::unexpected(std::move(record.error()));
  // An entry never made has nothing to move; what stands at its old name is not its own.
  if (!entry_never_made(occupant) || !context.engine.adapter->works_on_paths()) {
    if (auto moved = context.engine.adapter->move_item(*record, old_path->native()); !moved) {
      return moved;
    }
  }
  note_moved_entry(context, occupant, *old_path, record->path);
  clear_path_cache(context);
  events::push_item_change(context.changes, events::ItemChanged{.item = std::move(*record)});
  return {};
}

Result<std::optional<store::ItemRow>> scan_in_local_entry(
    ApplyContext& context, store::Connection& conn, std::int64_t parent_id, std::string_view name,
    const std::filesystem::path& path, bool as_writable) {
  const auto stat = files::stat_local_beneath(context.engine.sync_root, path);
  if (!stat) return std::optional<store::ItemRow>();
  auto generation = store::bump_meta_counter(conn, "scan_gen");
  if (!generation) return std::unexpected(std::move(generation.error()));
  // In a read-only space the entry is kept aside as a conflict copy rather than counted as free:
  // the node's placeholder would replace it.
  store::SpaceRow writable = context.space;
  if (as_writable) writable.permission = wire::Permission::Write;
  ScanContext scan{.engine = context.engine,
                   .space = as_writable ? writable : context.space,
                   .changes = context.changes,
                   .generation = *generation};
  LocalEntry entry;
  static_cast<LocalStat&>(entry) = *stat;
  entry.name = std::string(name);
  std::vector<std::int64_t> subfolders;
  if (auto reconciled =
          reconcile_new_entry(scan, conn, parent_id, name, entry.kind(), entry, subfolders);
      !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }
  // The scan may have moved rows the page's caches hold (an entry met by its inode elsewhere).
  clear_caches(context);
  return store::find_child(conn, parent_id, name);
}

}  // namespace zimbrel::core::engine
