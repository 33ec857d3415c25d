#include "engine/scan/vanished.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "engine/base/awaited_file.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "engine/conflicts/set_aside.hpp"
#include "engine/scan/rename_back.hpp"
#include "engine/scan/same_file.hpp"
#include "engine/scan/space_roots.hpp"
#include "files/beneath.hpp"
#include "local/watch_event.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"
#include "store/transfer_activity.hpp"
#include "store/upload_queue.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::ItemRow;

// Children of a restored folder read per page.
constexpr std::int64_t kRestorePage = 512;

// Whether what lstat found can be the entry of an item of `kind`.
bool fits(const struct stat& st, ItemKind kind) {
  return kind == ItemKind::Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

// Restoring below a link would write through it or fail at every scan: the restore is left to
// the full scan, which meets the link first and sets it aside.
bool parent_behind_link(const EngineShared& engine, const std::filesystem::path& abs) {
  auto at = files::open_parent_beneath(engine.sync_root, abs);
  return !at && (files::is_os_error(at.error(), ELOOP) || files::is_os_error(at.error(), ENOTDIR));
}

Result<void> delete_vanished(ScanContext& ctx, store::Connection& conn, const ItemRow& row,
                             const std::filesystem::path& path) {
  ctx.counts.deleted += 1;
  const std::string path_text = utf8_lossy(path.native());
  auto live = store::unfinished_transfer_items(conn, row.id, store::kMaxUnfinishedTransfers);
  if (!live) return std::unexpected(std::move(live.error()));
  if (auto gone = store::delete_unfinished_transfers(conn, row.id); !gone) return gone;
  if (auto gone = store::delete_subtree_rows(conn, row.id); !gone) return gone;
  if (auto gone = store::delete_upload_ops(conn, row.id, false); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  if (row.node_id) {
    auto queued = store::enqueue_upload(conn, row.id, store::UploadOp::Delete, ctx.space.id,
                                        row.node_id, std::nullopt);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // A file's delete removes the version seen here, not a newer one of another device.
    const std::optional<Uuid> seen =
        row.kind == ItemKind::File ? row.version_id : std::optional<Uuid>();
    auto based = store::set_upload_base_version(conn, row.id, store::UploadOp::Delete, seen);
    if (!based) return based;
    // A folder's delete takes only what this device knew: what others changed below it after
    // the feed position applied here stays.
    if (row.kind == ItemKind::Folder) {
      auto space = store::load_space(conn, ctx.space.id);
      if (!space) return std::unexpected(std::move(space.error()));
      const std::int64_t known = *space ? (*space)->cursor : ctx.space.cursor;
      if (auto sequenced = store::set_upload_base_seq(conn, row.id, known); !sequenced) {
        return sequenced;
      }
    }
  }
  auto journalled = store::record_finished_activity(conn, {.item_id = row.id,
                                                           .name = row.name,
                                                           .path = path_text,
                                                           .direction = store::kDirectionUpload,
                                                           .kind = store::ActivityKind::Delete,
                                                           .at = engine_now_micros(ctx.engine)});
  if (!journalled) return journalled;
  // Inside the StateDb lock: the tracker's own lock is never held while taking that one.
  if (ctx.engine.activity) ctx.engine.activity->deactivate_live_transfers(*live);
  events::push_item_change(ctx.changes,
                           events::ItemRemoved{.node_id = row.node_id, .item_id = row.id});
  return {};
}

// A placeholder's content lives only on the server: when its entry (or a folder holding one)
// still stands elsewhere under the root, the user moved it and the scan saw the old place
// first. Deleting the node would lose the content; the row stays for the scan of the new place,
// which takes it as a move (or, from another space, puts it back or makes it a new item there,
// after which this row goes). Where it stands, if so. The search reads folders under the lock,
// but only for such rows.
Result<std::optional<std::filesystem::path>> moved_with_online_only_files(
    ScanContext& ctx, store::Connection& conn, const ItemRow& row,
    const std::filesystem::path& abs) {
  if (!row.file_id || !ctx.engine.adapter->works_on_paths()) return std::nullopt;
  auto placeholders = store::subtree_has_placeholder_files(conn, row.id);
  if (!placeholders) return std::unexpected(std::move(placeholders.error()));
  if (!*placeholders) return std::nullopt;
  const auto inode = static_cast<std::uint64_t>(*row.file_id);
  auto found = find_moved_entry(ctx.engine.sync_root, abs, inode, true);
  if (!found) return std::nullopt;
  // A reused inode is another entry: a file must still show the size and time recorded.
  const auto st = files::stat_local_beneath(ctx.engine.sync_root, *found);
  if (!st || st->is_dir != (row.kind == ItemKind::Folder)) return std::nullopt;
  if (row.kind == ItemKind::Folder) {
    auto holds = holds_rows_placeholders(conn, ctx.engine.sync_root, row, *found);
    if (!holds) return std::unexpected(std::move(holds.error()));
    if (!*holds) return std::nullopt;
  }
  if (row.kind == ItemKind::File &&
      !is_rows_file(ctx.engine.sync_root, row, *found, st->size, st->mtime)) {
    auto placeholder = is_rows_placeholder(conn, ctx.engine.sync_root, row, *found);
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    if (!*placeholder) return std::nullopt;
  }
  // Another item already took the entry as its content where it stands (a file renamed onto a
  // known name is that item's new version): this row's file is gone.
  auto other = store::other_item_by_file_id(conn, inode, row.id);
  if (!other) return std::unexpected(std::move(other.error()));
  if (*other && (*other)->local_state != store::LocalState::Placeholder) {
    auto at = store::item_path(conn, (*other)->id);
    if (!at) return std::unexpected(std::move(at.error()));
    auto other_abs = store::relative_item_path(ctx.engine.sync_root, *at);
    if (!other_abs) return std::unexpected(std::move(other_abs.error()));
    if (*other_abs == *found) return std::nullopt;
  }
  // Moved within this space: its scan takes the move, whatever another space's rows say (one
  // may still hold the inode of a file deleted there and not yet scanned).
  if (local::lies_within(*found, ctx.engine.sync_root / ctx.space.local_dir)) return found;
  // Another space's scan already made the entry its own item: nothing here needs the node.
  auto taken = store::item_by_file_id_elsewhere(conn, inode, ctx.space.id);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return std::nullopt;
  return found;
}

// Whether the entry at `abs` is an item's, in any space but this one.
Result<bool> known_elsewhere(ScanContext& ctx, store::Connection& conn,
                             const std::filesystem::path& abs) {
  const auto st = files::stat_local_beneath(ctx.engine.sync_root, abs);
  if (!st || !st->file_id) return true;  // nothing to go by: left alone
  auto row = store::item_by_file_id_elsewhere(conn, *st->file_id, ctx.space.id);
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

// Whether `folder` is the folder the entry of `row` stood in here, moved out together with it:
// its inode is the one the row of that folder holds, or held until this run met a folder made
// again at its place. A folder the user made in the other space never is.
Result<bool> moved_out_with(ScanContext& ctx, store::Connection& conn, const ItemRow& row,
                            const std::filesystem::path& folder) {
  if (!row.parent_id) return false;
  const auto st = files::stat_local_beneath(ctx.engine.sync_root, folder);
  if (!st || !st->is_dir || !st->file_id) return false;
  const std::int64_t inode = store::stored_file_id(*st->file_id);
  const auto replaced = ctx.replaced_folder_ids.find(*row.parent_id);
  if (replaced != ctx.replaced_folder_ids.end() && replaced->second == inode) return true;
  auto parent = store::load_item(conn, *row.parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return *parent && (*parent)->file_id == inode;
}

// The folder the put-back entry of `row` left, now empty, that no item owns and that stands in a
// space's folder (its own folder is an item's) goes when it moved out with the entry: the pull
// had made its place again, and the entry went back into that one. Anything in it keeps it.
Result<void> drop_emptied_folder(ScanContext& ctx, store::Connection& conn, const ItemRow& row,
                                 const std::filesystem::path& folder) {
  auto ours = moved_out_with(ctx, conn, row, folder);
  if (!ours) return std::unexpected(std::move(ours.error()));
  if (!*ours) return {};
  auto owned = known_elsewhere(ctx, conn, folder);
  if (!owned) return std::unexpected(std::move(owned.error()));
  if (*owned) return {};
  auto above = known_elsewhere(ctx, conn, folder.parent_path());
  if (!above) return std::unexpected(std::move(above.error()));
  if (!*above) return {};
  auto at = files::open_parent_beneath(ctx.engine.sync_root, folder);
  if (at) (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
  return {};
}

// Such an entry found in another space cannot move there (no move crosses spaces on the
// server), and that space's scan may never put it back: its old place's folder was renamed when
// it looked, or the pull has made that folder again for another device's new file. It comes
// back here as soon as its place can take it; until then the row keeps the node.
// One holding no online-only file (empty files only) moves there instead: the other space makes
// it its own.
Result<void> bring_back_from_other_space(ScanContext& ctx, store::Connection& conn,
                                         const ItemRow& row, const std::filesystem::path& found,
                                         const std::filesystem::path& abs,
                                         const std::filesystem::path& rel) {
  if (local::lies_within(found, ctx.engine.sync_root / ctx.space.local_dir)) return {};
  auto online_only = store::subtree_has_online_only_files(conn, row.id);
  if (!online_only) return std::unexpected(std::move(online_only.error()));
  if (!*online_only) return {};
  if (!rename_back(ctx.engine.sync_root, found, abs)) return {};
  if (auto dropped = drop_emptied_folder(ctx, conn, row, found.parent_path()); !dropped) {
    return dropped;
  }
  ctx.counts.reverted += 1;
  ctx.changes.rescan = true;
  events::push_item_change(
      ctx.changes, events::ProblemReport{.kind = events::ProblemKind::Protected,
                                         .message = put_back_text(
                                             found.lexically_relative(ctx.engine.sync_root), rel)});
  return {};
}

// A file whose entry was never made is not gone, and nobody deleted it: its download places it.
// Once no download will (its pin or the mode changed since), it is shown as the placeholder it
// is.
Result<void> settle_never_made(ScanContext& ctx, store::Connection& conn, const ItemRow& row) {
  auto queued = store::download_queued(conn, row.id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (*queued) return {};
  auto record = item_record(ctx.engine, conn, row, ctx.space);
  if (!record) return std::unexpected(std::move(record.error()));
  if (placed_by_download(ctx.engine, *record)) {
    return store::request_download(conn, row.id, store::kPolicyPriority);
  }
  return restore_item(ctx.engine, conn, ctx.space, row, false, ctx.changes);
}

// Why a row's entry is missing, in the order the scan acts on the reasons.
enum class VanishedFate {
  NeverMade,        // its download places it
  ReadOnly,         // a read-only space puts it back
  VersionToCome,    // a version the entry never held comes back
  StandsElsewhere,  // its freed content was moved elsewhere under the root
  Deleted,          // the user deleted it
};

struct VanishedJudgement {
  VanishedFate fate = VanishedFate::Deleted;
  std::optional<std::filesystem::path> elsewhere;  // where it stands, for StandsElsewhere
};

// One judgement for every caller, so that no row is deleted where a vanished one would be kept.
Result<VanishedJudgement> judge_vanished(ScanContext& ctx, store::Connection& conn,
                                         const ItemRow& row, const std::filesystem::path& abs) {
  if (entry_never_made(row) && ctx.engine.adapter->works_on_paths()) {
    return VanishedJudgement{.fate = VanishedFate::NeverMade};
  }
  if (!ctx.writable()) return VanishedJudgement{.fate = VanishedFate::ReadOnly};
  if (row.node_id) {
    // A version on its way that the deleted entry never held comes back; a placeholder the user
    // deleted before it was filled is deleted.
    auto pending = store::subtree_awaits_unheld_version(conn, row.id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*pending) return VanishedJudgement{.fate = VanishedFate::VersionToCome};
  }
  auto elsewhere = moved_with_online_only_files(ctx, conn, row, abs);
  if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
  if (*elsewhere) {
    return VanishedJudgement{.fate = VanishedFate::StandsElsewhere, .elsewhere = *elsewhere};
  }
  return VanishedJudgement{.fate = VanishedFate::Deleted};
}

}  // namespace

Result<void> handle_vanished_item(ScanContext& ctx, store::Connection& conn, const ItemRow& row) {
  if (ctx.moves_only) return {};
  auto path = store::item_path(conn, row.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  if (files::stat_local_beneath(ctx.engine.sync_root, *abs)) return {};
  // Out of reach is not gone: a folder on the way that the engine may not search hides it.
  if (files::refused_beneath(ctx.engine.sync_root, *abs)) return {};
  auto judged = judge_vanished(ctx, conn, row, *abs);
  if (!judged) return std::unexpected(std::move(judged.error()));
  switch (judged->fate) {
    case VanishedFate::NeverMade:
      if (parent_behind_link(ctx.engine, *abs)) {
        ctx.changes.rescan = true;
        return {};
      }
      return settle_never_made(ctx, conn, row);
    case VanishedFate::ReadOnly:
      ctx.counts.reverted += 1;
      if (!row.node_id) return store::delete_subtree_rows(conn, row.id);
      if (parent_behind_link(ctx.engine, *abs)) {
        ctx.changes.rescan = true;
        return {};
      }
      return restore_subtree(ctx.engine, conn, ctx.space, row, ctx.changes, 0);
    case VanishedFate::VersionToCome:
      ctx.counts.reverted += 1;
      if (parent_behind_link(ctx.engine, *abs)) {
        ctx.changes.rescan = true;
        return {};
      }
      return restore_or_forget_subtree(ctx.engine, conn, ctx.space, row, ctx.changes);
    case VanishedFate::StandsElsewhere:
      return bring_back_from_other_space(ctx, conn, row, *judged->elsewhere, *abs, *path);
    case VanishedFate::Deleted:
      return delete_vanished(ctx, conn, row, *path);
  }
  return {};
}

Result<bool> delete_displaced_item(ScanContext& ctx, store::Connection& conn, const ItemRow& row) {
  auto path = store::item_path(conn, row.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto judged = judge_vanished(ctx, conn, row, *abs);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (judged->fate != VanishedFate::Deleted) return false;
  if (auto gone = delete_vanished(ctx, conn, row, *path); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  return true;
}

Result<void> restore_subtree(const EngineShared& engine, store::Connection& conn,
                             const store::SpaceRow& space, const ItemRow& row,
                             events::ItemChangeList& changes, std::uint32_t depth) {
  if (depth > kMaxRestoreDepth) {
    return fail(CoreError::invalid_input("folder nesting too deep"));
  }
  if (entry_never_made(row) && engine.adapter->works_on_paths()) {
    // Its download places it, and makes its folders on the way.
    auto queued = store::download_queued(conn, row.id);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (*queued) return {};
  }
  if (engine.adapter->works_on_paths()) {
    auto path = store::item_path(conn, row.id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto abs = store::relative_item_path(engine.sync_root, *path);
    if (!abs) return std::unexpected(std::move(abs.error()));
    auto st = files::lstat_beneath(engine.sync_root, *abs);
    if (st && !fits(*st, row.kind)) {
      const bool dance = space.permission == wire::Permission::Read && row.parent_id.has_value();
      auto aside = set_aside_entry(engine, &conn, row.parent_id, *abs, dance);
      if (!aside) return std::unexpected(std::move(aside.error()));
    }
  }
  if (auto restored = restore_item(engine, conn, space, row, false, changes); !restored) {
    return restored;
  }
  if (row.kind == ItemKind::File) return {};
  std::int64_t after = 0;
  for (;;) {
    auto children = store::list_children_page(conn, row.id, after, kRestorePage);
    if (!children) return std::unexpected(std::move(children.error()));
    if (children->empty()) return {};
    for (const ItemRow& child : *children) {
      Result<void> done = child.node_id
                              ? restore_subtree(engine, conn, space, child, changes, depth + 1)
                              : store::delete_subtree_rows(conn, child.id);
      if (!done) return done;
    }
    after = children->back().id;
  }
}

Result<void> restore_or_forget_subtree(const EngineShared& engine, store::Connection& conn,
                                       const store::SpaceRow& space, const ItemRow& row,
                                       events::ItemChangeList& changes) {
  if (row.node_id) return restore_subtree(engine, conn, space, row, changes, 0);
  return store::delete_subtree_rows(conn, row.id);
}

Result<std::optional<std::filesystem::path>> freed_file_moved_within_space(ScanContext& ctx,
                                                                           store::Connection& conn,
                                                                           const ItemRow& row) {
  if (row.kind != ItemKind::File || row.local_state != store::LocalState::Placeholder) {
    return std::nullopt;
  }
  auto rel = store::item_path(conn, row.id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *rel);
  if (!abs) return std::unexpected(std::move(abs.error()));
  auto found = moved_with_online_only_files(ctx, conn, row, *abs);
  if (!found || !*found) return found;
  const std::filesystem::path space_dir = ctx.engine.sync_root / ctx.space.local_dir;
  if (!local::lies_within(**found, space_dir)) return std::nullopt;
  // Under a name the walk passes over, the scan never meets it there to move its row.
  const auto patterns = ctx.engine.ignore_patterns.current();
  for (const auto& part : std::filesystem::relative(**found, space_dir)) {
    if (patterns->matches(part.string())) return std::nullopt;
  }
  return found;
}

}  // namespace zimbrel::core::engine
