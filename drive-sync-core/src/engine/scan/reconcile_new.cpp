#include <fmt/format.h>

#include <cerrno>
#include <optional>

#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/keep_local.hpp"
#include "engine/scan/reconcile.hpp"
#include "engine/scan/rename_back.hpp"
#include "engine/scan/same_file.hpp"
#include "engine/scan/scan_entry.hpp"
#include "files/beneath.hpp"
#include "local/leftovers.hpp"
#include "local/placeholder.hpp"
#include "store/folder_births.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/scan_rows.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemKind;
using store::ItemRow;

enum class Candidate {
  None,     // no row of the space has the entry's inode, or that row is another item
  Moved,    // the row is the entry, moved or renamed by the user
  IsEntry,  // the row stands at the entry's own parent and name: it is the entry, not new
};

// The text of a stored relative path, as events and queued moves carry it.
std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

// The path on disk of the entry `name` below the folder item `parent_id`. `walks` holds the walks
// of the batch's folder, which no step of the batch moves.
Result<std::filesystem::path> entry_path(ScanContext& ctx, store::Connection& conn,
                                         store::ItemPathCache& walks, std::int64_t parent_id,
                                         std::string_view name) {
  auto parent = walks.folder(conn, parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return store::relative_item_path(ctx.engine.sync_root, parent->path / std::string(name));
}

// `walks`, when given, holds walks still good for the row: no row has moved since.
Result<void> push_changed(ScanContext& ctx, store::Connection& conn, std::int64_t id,
                          store::ItemPathCache* walks) {
  auto row = store::require_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto walked = walks ? walks->walk(conn, *row) : store::item_path_and_pin(conn, row->id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto item = item_record(ctx.engine, conn, *row, ctx.space, std::move(*walked));
  if (!item) return std::unexpected(std::move(item.error()));
  events::push_item_change(ctx.changes, events::ItemChanged{.item = std::move(*item)});
  return {};
}

// Whether `cand`, the row of the space with the entry's inode, is the entry.
Result<Candidate> judge_candidate(ScanContext& ctx, store::Connection& conn,
                                  store::ItemPathCache& walks, const ItemRow& cand,
                                  std::int64_t parent_id, std::string_view name, ItemKind kind,
                                  const LocalEntry& entry) {
  // A file replaced by a folder of its name (or the reverse) keeps its old row beside the new
  // one; the new row, met again by its inode, must not look like yet another new entry.
  if (cand.parent_id == parent_id && cand.name == name && cand.kind == kind) {
    return Candidate::IsEntry;
  }
  if (!cand.parent_id) return Candidate::None;  // a space's root is never taken as moved
  if (cand.kind != kind) return Candidate::None;
  if (kind == ItemKind::Folder) {
    auto same = may_be_rows_folder(conn, cand, entry.birth);
    if (!same) return std::unexpected(std::move(same.error()));
    if (!*same) return Candidate::None;
  }
  if (kind == ItemKind::File) {
    auto at = entry_path(ctx, conn, walks, parent_id, name);
    if (!at) return std::unexpected(std::move(at.error()));
    if (!is_rows_file(ctx.engine.sync_root, cand, *at, entry.size, entry.mtime)) {
      // A placeholder renamed and written into before the scan saw it is still the item's:
      // taken for a new file, its node would go with the placeholder's bytes as a new file's.
      auto placeholder = is_rows_placeholder(conn, ctx.engine.sync_root, cand, *at);
      if (!placeholder) return std::unexpected(std::move(placeholder.error()));
      if (!*placeholder) return Candidate::None;
    }
  }
  auto old = store::item_path(conn, cand.id);
  if (!old) return std::unexpected(std::move(old.error()));
  auto old_abs = store::relative_item_path(ctx.engine.sync_root, *old);
  if (!old_abs) return std::unexpected(std::move(old_abs.error()));
  // A change of letter case only: on a case-insensitive mount the old name still resolves.
  if (cand.parent_id == parent_id && lower_case_text(cand.name) == lower_case_text(name)) {
    return Candidate::Moved;
  }
  const auto there = files::stat_local_beneath(ctx.engine.sync_root, *old_abs);
  if (!there || there->file_id != entry.file_id) return Candidate::Moved;
  return Candidate::None;  // the same inode under both names: a hard link, a new item
}

Result<void> move_writable(ScanContext& ctx, store::Connection& conn, const ItemRow& cand,
                           std::int64_t parent_id, std::string_view name,
                           std::vector<std::int64_t>& subfolders) {
  auto into_itself = store::is_same_or_ancestor(conn, cand.id, parent_id);
  if (!into_itself) return std::unexpected(std::move(into_itself.error()));
  if (*into_itself) return {};
  ctx.counts.moved += 1;
  auto old = store::item_path(conn, cand.id);
  if (!old) return std::unexpected(std::move(old.error()));
  const std::string previous = path_text(*old);
  if (auto set = store::set_item_parent_and_name(conn, cand.id, parent_id, name); !set) return set;
  if (auto marked = store::mark_scanned(conn, cand.id, ctx.generation); !marked) return marked;
  if (cand.node_id) {
    auto queued = store::enqueue_upload(conn, cand.id, store::UploadOp::Move, cand.space_id,
                                        cand.node_id, previous);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  // An upload that met the file gone from its old name dropped its row; the content follows
  // the item to its new name instead of waiting for the next full scan.
  if (cand.kind == ItemKind::File && store::has_local_changes(cand.local_state)) {
    auto queued = store::upload_op_queued(conn, cand.id, store::UploadOp::Content);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (!*queued) {
      auto content = store::enqueue_upload(conn, cand.id, store::UploadOp::Content, cand.space_id,
                                           cand.node_id, std::nullopt);
      if (!content) return std::unexpected(std::move(content.error()));
    }
  }
  if (cand.kind == ItemKind::Folder) subfolders.push_back(cand.id);
  return push_changed(ctx, conn, cand.id, nullptr);
}

Result<void> keep_new_entry_aside(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                                  std::string_view name) {
  ctx.counts.reverted += 1;
  auto parent_path = store::item_path(conn, parent_id);
  if (!parent_path) return std::unexpected(std::move(parent_path.error()));
  const std::filesystem::path rel = *parent_path / std::string(name);
  auto copy = keep_local_version(ctx.engine, conn, ctx.space, rel, ctx.changes);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return {};
  return record_conflict(ctx.engine, conn, std::nullopt, rel, **copy, ctx.changes);
}

// Where a moved entry stands now and where its row says it stood, relative and absolute.
struct MovePaths {
  std::filesystem::path new_rel;
  std::filesystem::path old_rel;
  std::filesystem::path new_abs;
  std::filesystem::path old_abs;
};

Result<MovePaths> move_paths(ScanContext& ctx, store::Connection& conn, const ItemRow& cand,
                             std::int64_t parent_id, std::string_view name) {
  auto parent_path = store::item_path(conn, parent_id);
  if (!parent_path) return std::unexpected(std::move(parent_path.error()));
  MovePaths paths{.new_rel = *parent_path / std::string(name)};
  auto old_rel = store::item_path(conn, cand.id);
  if (!old_rel) return std::unexpected(std::move(old_rel.error()));
  paths.old_rel = std::move(*old_rel);
  auto new_abs = store::relative_item_path(ctx.engine.sync_root, paths.new_rel);
  if (!new_abs) return std::unexpected(std::move(new_abs.error()));
  paths.new_abs = std::move(*new_abs);
  auto old_abs = store::relative_item_path(ctx.engine.sync_root, paths.old_rel);
  if (!old_abs) return std::unexpected(std::move(old_abs.error()));
  paths.old_abs = std::move(*old_abs);
  return paths;
}

// Puts a move made in a read-only space back. The rename never replaces: when another entry
// has taken the old place meanwhile, the entry counts as new (kept aside) instead.
Result<void> move_back(ScanContext& ctx, store::Connection& conn, const ItemRow& cand,
                       std::int64_t parent_id, std::string_view name) {
  auto paths = move_paths(ctx, conn, cand, parent_id, name);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [new_rel, old_rel, new_abs, old_abs] = *paths;

  Result<void> moved = rename_back(ctx.engine.sync_root, new_abs, old_abs);
  if (!moved && files::is_os_error(moved.error(), EEXIST)) {
    return keep_new_entry_aside(ctx, conn, parent_id, name);
  }
  ctx.counts.reverted += 1;
  if (auto marked = store::mark_scanned(conn, cand.id, ctx.generation); !marked) return marked;
  if (!moved) {
    const IoError* io = moved.error().io_error();
    events::push_item_change(
        ctx.changes,
        events::ProblemReport{.kind = events::ProblemKind::ReadOnly,
                              .message = fmt::format("cannot move {} back: {}", path_text(new_rel),
                                                     io ? io->text() : moved.error().text())});
  }
  ctx.changes.rescan = true;
  return {};
}

enum class FromOtherSpace {
  No,
  PutBack,  // handled: put back, or left where it is
  MovedIn,  // the user's entry, moved here: a new item here, whatever it looks like
};

// An entry moved here from another space holding files whose content only the server has: no
// move crosses spaces on the server, and the new space would get their placeholders' zeros
// while the old space deleted the nodes. It goes back to its old place and the user is told;
// when that fails it stays where it is, neither uploaded nor removed (the old row keeps the
// node while the entry stands anywhere under the root). Any other move from another space is
// MovedIn.
Result<FromOtherSpace> put_back_from_other_space(ScanContext& ctx, store::Connection& conn,
                                                 store::ItemPathCache& walks,
                                                 std::int64_t parent_id, std::string_view name,
                                                 ItemKind kind, const LocalEntry& entry) {
  if (!entry.file_id) return FromOtherSpace::No;
  auto found = store::item_by_file_id_elsewhere(conn, *entry.file_id, ctx.space.id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return FromOtherSpace::No;
  const ItemRow& cand = **found;
  auto judged = judge_candidate(ctx, conn, walks, cand, parent_id, name, kind, entry);
  if (!judged) return std::unexpected(std::move(judged.error()));
  if (*judged != Candidate::Moved) return FromOtherSpace::No;
  auto online_only = store::subtree_has_online_only_files(conn, cand.id);
  if (!online_only) return std::unexpected(std::move(online_only.error()));
  if (!*online_only) {
    // The old space keeps a row whose entry looks like a placeholder while it stands anywhere;
    // taken here, the next scan there deletes it.
    auto placeholders = store::subtree_has_placeholder_files(conn, cand.id);
    if (!placeholders) return std::unexpected(std::move(placeholders.error()));
    if (*placeholders) ctx.changes.rescan = true;
    return FromOtherSpace::MovedIn;
  }

  auto paths = move_paths(ctx, conn, cand, parent_id, name);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const auto& [new_rel, old_rel, new_abs, old_abs] = *paths;
  // A folder made where the inode of a deleted one comes back is no move of it.
  if (kind == ItemKind::Folder) {
    auto holds = holds_rows_placeholders(conn, ctx.engine.sync_root, cand, new_abs);
    if (!holds) return std::unexpected(std::move(holds.error()));
    if (!*holds) return FromOtherSpace::No;
  }
  // Something new at the old place (a read-only space restored it): the old space has its
  // content back, and this entry is handled as any other here.
  if (files::stat_local_beneath(ctx.engine.sync_root, old_abs)) return FromOtherSpace::No;
  ctx.counts.reverted += 1;
  auto moved = rename_back(ctx.engine.sync_root, new_abs, old_abs);
  std::string message;
  if (moved) {
    ctx.changes.rescan = true;
    message = put_back_text(new_rel, old_rel);
  } else {
    const IoError* io = moved.error().io_error();
    message = fmt::format("cannot move {} back: {}", path_text(new_rel),
                          io ? io->text() : moved.error().text());
  }
  events::push_item_change(
      ctx.changes,
      events::ProblemReport{.kind = events::ProblemKind::Protected, .message = std::move(message)});
  return FromOtherSpace::PutBack;
}

// Whether the entry is what a page made before the process ended inside it: a placeholder, ours
// by the state attribute and still unwritten (mode 000, or empty) as the walk saw it, or a
// folder holding only such placeholders (at least one) and folders of the same kind. Checked
// through opened folders, no link followed.
Result<bool> is_pages_leftover(ScanContext& ctx, store::Connection& conn,
                               store::ItemPathCache& walks, std::int64_t parent_id,
                               std::string_view name, const LocalEntry& entry) {
  auto abs = entry_path(ctx, conn, walks, parent_id, name);
  if (!abs) return std::unexpected(std::move(abs.error()));
  if (entry.is_dir) {
    // The page's rows were never committed: an entry with a row, in any space, is the user's,
    // moved in here (an empty file another space's pull made keeps the mark where it goes).
    Result<void> failed;
    const auto known = [&](std::uint64_t file_id) {
      auto found = store::any_item_has_file_id(conn, file_id);
      if (!found) failed = std::unexpected(std::move(found.error()));
      return !found || *found;
    };
    const bool leftover =
        local::is_leftover_folder_of_placeholders(ctx.engine.sync_root, *abs, known);
    if (!failed) return std::unexpected(std::move(failed.error()));
    return leftover;
  }
  return local::is_made_placeholder(ctx.engine.sync_root, *abs, entry.size, entry.mtime);
}

// A file moved in from another space is the user's: an empty one the pull made still carries
// the placeholder mark, which its upload refuses. A mark left on (the removal failed) shows in
// that upload's error.
Result<void> unmark_moved_in_file(ScanContext& ctx, store::Connection& conn,
                                  store::ItemPathCache& walks, std::int64_t parent_id,
                                  std::string_view name) {
  auto abs = entry_path(ctx, conn, walks, parent_id, name);
  if (!abs) return std::unexpected(std::move(abs.error()));
  if (local::has_placeholder_mark(ctx.engine.sync_root, *abs)) {
    local::unmark_users_file(ctx.engine.sync_root, *abs);
  }
  return {};
}

// A marked file of no item that holds data is the user's new file, whatever the placeholder made
// of it: its upload refuses a marked file. No length but its own is known to have been made.
Result<void> unmark_written_file(ScanContext& ctx, store::Connection& conn,
                                 store::ItemPathCache& walks, std::int64_t parent_id,
                                 std::string_view name, const LocalEntry& entry) {
  auto abs = entry_path(ctx, conn, walks, parent_id, name);
  if (!abs) return std::unexpected(std::move(abs.error()));
  const auto content =
      local::marked_content(ctx.engine.sync_root, *abs, static_cast<std::int64_t>(entry.size));
  if (content && *content != local::MarkedContent::Untouched) {
    local::unmark_users_file(ctx.engine.sync_root, *abs);
  }
  return {};
}

void remove_orphan_placeholder(ScanContext& ctx, store::Connection& conn,
                               store::ItemPathCache& walks, std::int64_t parent_id,
                               std::string_view name, const LocalEntry& entry) {
  auto abs = entry_path(ctx, conn, walks, parent_id, name);
  if (!abs) return;
  local::remove_unwritten_placeholder(ctx.engine.sync_root, *abs, entry.size, entry.mtime);
}

Result<void> insert_new(ScanContext& ctx, store::Connection& conn, store::ItemPathCache& walks,
                        std::int64_t parent_id, std::string_view name, ItemKind kind,
                        const LocalEntry& entry, std::vector<std::int64_t>& subfolders) {
  ctx.counts.created += 1;
  const bool is_file = kind == ItemKind::File;
  const auto size = static_cast<std::int64_t>(entry.size);
  const store::LocalState local_state =
      is_file ? store::LocalState::Dirty : store::LocalState::Hydrated;
  auto id = store::insert_item(conn, {.space_id = ctx.space.id,
                                      .parent_id = parent_id,
                                      .name = name,
                                      .kind = kind,
                                      .size = size,
                                      .mtime = entry.mtime,
                                      .local_state = local_state});
  if (!id) return std::unexpected(std::move(id.error()));
  const std::optional<std::int64_t> file_id = store::stored_file_id(entry.file_id);
  const auto local_size = is_file ? std::optional<std::int64_t>(size) : std::nullopt;
  const auto local_mtime = is_file ? std::optional<std::int64_t>(entry.mtime) : std::nullopt;
  auto local = store::set_item_local_file(conn, *id, file_id, local_size, local_mtime);
  if (!local) return local;
  if (auto noted = store::record_folder_birth(conn, *id, file_id, entry.birth); !noted) {
    return noted;
  }
  if (auto marked = store::mark_scanned(conn, *id, ctx.generation); !marked) return marked;
  const Micros now = engine_now_micros(ctx.engine);
  auto used = store::set_item_last_used(conn, *id, now);
  if (!used) return used;
  auto queued =
      store::enqueue_upload(conn, *id, is_file ? store::UploadOp::Content : store::UploadOp::Mkdir,
                            ctx.space.id, std::nullopt, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!is_file) subfolders.push_back(*id);
  // The row as the writes above leave it, so it is not read back.
  const ItemRow row{.id = *id,
                    .space_id = ctx.space.id,
                    .parent_id = parent_id,
                    .name = std::string(name),
                    .kind = kind,
                    .size = size,
                    .mtime = entry.mtime,
                    .local_state = local_state,
                    .file_id = file_id,
                    .local_size = local_size,
                    .local_mtime = local_mtime,
                    .last_used = now};
  auto walked = walks.walk(conn, row);
  if (!walked) return std::unexpected(std::move(walked.error()));
  events::push_item_change(
      ctx.changes,
      events::ItemChanged{.item = new_item_record(ctx.engine, row, ctx.space, *walked)});
  return {};
}

}  // namespace

Result<bool> is_moved_rows_entry(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                                 std::string_view name, const LocalEntry& entry) {
  if (!entry.file_id) return false;
  auto cand = store::item_by_file_id(conn, *entry.file_id, ctx.space.id);
  if (!cand) return std::unexpected(std::move(cand.error()));
  if (!*cand) return false;
  store::ItemPathCache own_walks;
  store::ItemPathCache& walks = ctx.folder_walks != nullptr ? *ctx.folder_walks : own_walks;
  auto judged = judge_candidate(ctx, conn, walks, **cand, parent_id, name, entry.kind(), entry);
  if (!judged) return std::unexpected(std::move(judged.error()));
  return *judged == Candidate::Moved;
}

Result<NewEntry> reconcile_new_entry(ScanContext& ctx, store::Connection& conn,
                                     std::int64_t parent_id, std::string_view name, ItemKind kind,
                                     const LocalEntry& entry,
                                     std::vector<std::int64_t>& subfolders) {
  // Anything but a new item alone.
  const auto other = [](Result<void> done) -> Result<NewEntry> {
    if (!done) return std::unexpected(std::move(done.error()));
    return NewEntry::Other;
  };
  // The entry's folder is walked once for all the steps below (once for the walk's batch):
  // none of those that go on to a new item moves a row.
  store::ItemPathCache own_walks;
  store::ItemPathCache& walks = ctx.folder_walks != nullptr ? *ctx.folder_walks : own_walks;
  std::optional<ItemRow> cand;
  Candidate judged = Candidate::None;
  if (entry.file_id) {
    auto found = store::item_by_file_id(conn, *entry.file_id, ctx.space.id);
    if (!found) return std::unexpected(std::move(found.error()));
    cand = std::move(*found);
    if (cand) {
      auto judge = judge_candidate(ctx, conn, walks, *cand, parent_id, name, kind, entry);
      if (!judge) return std::unexpected(std::move(judge.error()));
      judged = *judge;
    }
  }
  switch (judged) {
    case Candidate::IsEntry:
      return other(scan_known_entry(ctx, conn, store::scan_row_of(*cand), entry, subfolders));
    case Candidate::Moved: {
      if (!ctx.writable()) return other(move_back(ctx, conn, *cand, parent_id, name));
      if (auto moved = move_writable(ctx, conn, *cand, parent_id, name, subfolders);
          !moved || kind != ItemKind::File) {
        return other(std::move(moved));
      }
      // What was written into it before the scan saw the move is judged at its new place.
      auto moved = store::require_item(conn, cand->id);
      if (!moved) return std::unexpected(std::move(moved.error()));
      if (moved->parent_id != parent_id || moved->name != name) return NewEntry::Other;
      return other(scan_known_entry(ctx, conn, store::scan_row_of(*moved), entry, subfolders));
    }
    case Candidate::None:
      break;
  }
  if (ctx.moves_only) return NewEntry::Other;
  auto from_other = put_back_from_other_space(ctx, conn, walks, parent_id, name, kind, entry);
  if (!from_other) return std::unexpected(std::move(from_other.error()));
  if (*from_other == FromOtherSpace::PutBack) return NewEntry::Other;
  // Kept aside in a read-only space too: the copy is the user's new file wherever it goes.
  if (*from_other == FromOtherSpace::MovedIn && kind == ItemKind::File) {
    if (auto unmarked = unmark_moved_in_file(ctx, conn, walks, parent_id, name); !unmarked) {
      return std::unexpected(std::move(unmarked.error()));
    }
  }
  // It holds nothing of the user's: uploaded it would send zeros as their content, kept aside a
  // conflict copy of zeros. A page's retry takes it over or replaces it; an unwritten placeholder
  // that no row owns stands for nothing here and goes (a later pull makes it again where it
  // belongs). An empty server file moved in from another space looks the same.
  Result<bool> leftover = false;
  if (*from_other == FromOtherSpace::No) {
    leftover = is_pages_leftover(ctx, conn, walks, parent_id, name, entry);
  }
  if (!leftover) return std::unexpected(std::move(leftover.error()));
  if (*leftover) {
    if (!entry.is_dir && ctx.writable()) {
      remove_orphan_placeholder(ctx, conn, walks, parent_id, name, entry);
    }
    return NewEntry::Other;
  }
  if (ctx.writable()) {
    if (kind == ItemKind::File) {
      if (auto unmarked = unmark_written_file(ctx, conn, walks, parent_id, name, entry);
          !unmarked) {
        return std::unexpected(std::move(unmarked.error()));
      }
    }
    // Moved in from another space, it also changed that space's rows.
    auto inserted = insert_new(ctx, conn, walks, parent_id, name, kind, entry, subfolders);
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    return *from_other == FromOtherSpace::No ? NewEntry::Inserted : NewEntry::Other;
  }
  return other(keep_new_entry_aside(ctx, conn, parent_id, name));
}

}  // namespace zimbrel::core::engine
