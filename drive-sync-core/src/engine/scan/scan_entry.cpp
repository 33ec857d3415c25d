#include "engine/scan/scan_entry.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "engine/conflicts/free_numbered_name.hpp"
#include "engine/scan/marked_file.hpp"
#include "engine/scan/reconcile.hpp"
#include "engine/scan/same_file.hpp"
#include "engine/scan/scan_batch.hpp"
#include "engine/scan/skipped_entry.hpp"
#include "engine/scan/vanished.hpp"
#include "files/beneath.hpp"
#include "files/no_replace.hpp"
#include "local/parent_dance.hpp"
#include "store/folder_births.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/scan_rows.hpp"
#include "store/upload_queue.hpp"
#include "values/item_name.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using store::ItemRow;
using store::LocalState;
using store::ScanRow;

enum class ScanVerdict { Unchanged, Changed, Nothing };

// The decision table of a known file: size and time against what was recorded when it was last
// synchronised, or for a placeholder against the server's; content is never read.
Result<ScanVerdict> judge_file(store::Connection& conn, const ScanRow& row,
                               const LocalEntry& entry) {
  const bool recorded = row.local_size && row.local_mtime && *row.local_size >= 0 &&
                        static_cast<std::uint64_t>(*row.local_size) == entry.size;
  const bool as_server = row.size >= 0 && static_cast<std::uint64_t>(row.size) == entry.size &&
                         entry.mtime == row.mtime;
  const bool same_time = row.local_mtime && entry.mtime == *row.local_mtime;
  switch (row.local_state) {
    case LocalState::Placeholder:
      return (recorded && same_time) || as_server ? ScanVerdict::Unchanged : ScanVerdict::Changed;
    case LocalState::Hydrated:
      return recorded && same_time ? ScanVerdict::Unchanged : ScanVerdict::Changed;
    case LocalState::Dirty:
    case LocalState::Conflict: {
      if (!recorded || !same_time) return ScanVerdict::Changed;
      auto queued = store::upload_op_queued(conn, row.id, store::UploadOp::Content);
      if (!queued) return std::unexpected(std::move(queued.error()));
      return *queued ? ScanVerdict::Nothing : ScanVerdict::Changed;
    }
    case LocalState::Uploading:
      return ScanVerdict::Nothing;
  }
  return ScanVerdict::Nothing;
}

// An application holding the old name would write beside its file without a word: the user is
// told of the rename, with the path it had.
void tell_renamed(ScanContext& ctx, const std::filesystem::path& old_rel, std::string_view name,
                  std::string_view why) {
  std::string line =
      fmt::format("\"{}\" was renamed to \"{}\": {}", utf8_lossy(old_rel.native()), name, why);
  ctx.engine.told.told(line);
  events::push_item_change(ctx.changes, events::ProblemReport{.kind = events::ProblemKind::Other,
                                                              .message = std::move(line)});
}

// Not renamed, the entry is left aside: told once, as other entries that are not synced.
std::optional<std::string> left_unrenamed(ScanContext& ctx, const std::filesystem::path& old_rel,
                                          const CoreError& error) {
  tell_skipped(ctx.engine, ctx.changes, old_rel,
               fmt::format("its name cannot be put in composed Unicode form ({})", error.text()));
  return std::nullopt;
}

// Renames `from` to `to` in the folder `abs` below the root, never replacing. A read-only space
// keeps its folders at 0555: the folder is opened for the step, as for every change made there.
Result<void> rename_in_folder(const ScanContext& ctx, const std::filesystem::path& abs,
                              const std::string& from, const std::string& to) {
  auto dir = files::open_dir_beneath(ctx.engine.sync_root, abs);
  if (!dir) return std::unexpected(std::move(dir.error()));
  local::ParentDance dance(dir->get(), !ctx.writable() && local::read_only_folder(dir->get()));
  return files::rename_noreplace(dir->get(), from, dir->get(), to);
}

// Renames the entry to its composed name and gives the name it now has. When another entry
// holds the composed name (a twin another device made, placed here before the scan met this
// one) the entry takes the first free numbered form of it instead, so that both are kept and
// synced. None (the entry is left for this run) when the rename fails otherwise.
Result<std::optional<std::string>> rename_to_nfc(ScanContext& ctx, store::Connection& conn,
                                                 std::int64_t parent_id, const LocalEntry& entry,
                                                 std::string composed) {
  auto folder = store::item_path(conn, parent_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *folder);
  if (!abs) return std::unexpected(std::move(abs.error()));
  const std::filesystem::path old_rel = *folder / entry.name;
  auto renamed = rename_in_folder(ctx, *abs, entry.name, composed);
  if (renamed) {
    tell_renamed(ctx, old_rel, composed, "names are synced in composed Unicode form");
    return composed;
  }
  if (!files::is_os_error(renamed.error(), EEXIST)) {
    return left_unrenamed(ctx, old_rel, renamed.error());
  }
  auto numbered = free_numbered_name_for(ctx.engine, conn, parent_id, composed, entry.kind());
  if (!numbered) {
    if (numbered.error().kind() == CoreError::Kind::InvalidInput) {
      return left_unrenamed(ctx, old_rel, numbered.error());
    }
    return std::unexpected(std::move(numbered.error()));
  }
  renamed = rename_in_folder(ctx, *abs, entry.name, *numbered);
  if (!renamed) return left_unrenamed(ctx, old_rel, renamed.error());
  tell_renamed(ctx, old_rel, *numbered, "its name in composed Unicode form is taken");
  return std::move(*numbered);
}

// Whether the file the walk read is still the one at the item's path. The walk reads entries
// before the transaction that compares them: a job may have put another file at the name since
// (a conflict copy moves the user's edit aside and puts the server's placeholder back).
Result<bool> still_at_its_path(ScanContext& ctx, store::Connection& conn, std::int64_t id,
                               const LocalEntry& entry) {
  auto rel = store::item_path(conn, id);
  if (!rel) return std::unexpected(std::move(rel.error()));
  auto path = store::relative_item_path(ctx.engine.sync_root, *rel);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto now = files::stat_local_beneath(ctx.engine.sync_root, *path);
  return now && !now->is_dir && now->file_id == entry.file_id;
}

// Rows change under the batch: its lookups are no longer to be trusted.
void invalidate_batch(ScanContext& ctx) {
  if (ctx.batch != nullptr) ctx.batch->invalidate();
}

// Whether the entry at `row`'s name is another row's placeholder moved there: it holds nothing
// of `row`'s content, so it can only be that row's file, never this row's new version or
// placeholder.
Result<bool> is_others_placeholder_moved_here(ScanContext& ctx, store::Connection& conn,
                                              const ScanRow& row, std::int64_t parent_id,
                                              std::string_view name, const LocalEntry& entry) {
  if (row.kind != store::ItemKind::File || !entry.file_id) return false;
  auto other = store::item_by_file_id(conn, *entry.file_id, ctx.space.id);
  if (!other) return std::unexpected(std::move(other.error()));
  if (!*other || (*other)->id == row.id || (*other)->kind != store::ItemKind::File ||
      (*other)->local_state != LocalState::Placeholder) {
    return false;
  }
  return is_moved_rows_entry(ctx, conn, parent_id, name, entry);
}

}  // namespace

Result<void> scan_known_entry(ScanContext& ctx, store::Connection& conn, const ScanRow& row,
                              const LocalEntry& entry, std::vector<std::int64_t>& subfolders) {
  if (ctx.batch != nullptr) {
    ctx.batch->stamp(row.id);
  } else if (auto marked = store::mark_scanned(conn, row.id, ctx.generation); !marked) {
    return marked;
  }
  const auto file_id = store::stored_file_id(entry.file_id);
  if (row.kind == store::ItemKind::Folder) {
    if (row.file_id != file_id) {
      if (row.file_id) ctx.replaced_folder_ids.emplace(row.id, *row.file_id);
      auto set = store::set_item_local_file(conn, row.id, file_id, std::nullopt, std::nullopt);
      if (!set) return set;
    }
    if (auto noted = store::record_folder_birth(conn, row.id, file_id, entry.birth); !noted) {
      return noted;
    }
    subfolders.push_back(row.id);
    return {};
  }
  auto verdict = judge_file(conn, row, entry);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict == ScanVerdict::Changed) {
    if (ctx.moves_only) return {};
    // Another file there now is the next scan's; the one read is met wherever it went.
    auto still = still_at_its_path(ctx, conn, row.id, entry);
    if (!still) return std::unexpected(std::move(still.error()));
    if (!*still) return {};
    invalidate_batch(ctx);
    auto whole = store::require_item(conn, row.id);
    if (!whole) return std::unexpected(std::move(whole.error()));
    auto settled = reconcile_marked_file(ctx, conn, *whole, entry);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return {};
    return reconcile_changed_file(ctx, conn, *whole, entry);
  }
  if (*verdict == ScanVerdict::Unchanged && row.file_id != file_id) {
    return store::set_item_local_file(conn, row.id, file_id, static_cast<std::int64_t>(entry.size),
                                      entry.mtime);
  }
  return {};
}

Result<void> scan_entry(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                        LocalEntry entry, std::vector<std::int64_t>& subfolders) {
  const std::string name = normalize_name_nfc(entry.name);
  return scan_entry_named(ctx, conn, parent_id, entry, name, subfolders);
}

Result<void> scan_entry_named(ScanContext& ctx, store::Connection& conn, std::int64_t parent_id,
                              const LocalEntry& found, std::string_view name,
                              std::vector<std::int64_t>& subfolders) {
  // The entry under its normalised name; a copy only when it was renamed.
  std::optional<LocalEntry> renamed_entry;
  if (name != found.name) {
    auto renamed = rename_to_nfc(ctx, conn, parent_id, found, std::string(name));
    if (!renamed) return std::unexpected(std::move(renamed.error()));
    if (!*renamed) return {};
    renamed_entry = found;
    renamed_entry->name = std::move(**renamed);
    name = renamed_entry->name;
  }
  const LocalEntry& entry = renamed_entry ? *renamed_entry : found;
  if (!is_valid_item_name(name)) {
    events::push_item_change(
        ctx.changes,
        events::ProblemReport{
            .kind = events::ProblemKind::ItemFailed,
            .message = fmt::format("\"{}\" cannot be synced: the name is not allowed", name)});
    return {};
  }
  // The batch's row, or else the database's.
  std::optional<const ScanRow*> known;
  if (ctx.batch != nullptr) known = ctx.batch->find(parent_id, name);
  std::optional<ScanRow> looked_up;
  if (!known) {
    auto found = store::find_child(conn, parent_id, name);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) looked_up = store::scan_row_of(**found);
    known = looked_up ? &*looked_up : nullptr;
  }
  const ScanRow* row = *known;
  if (row == nullptr) {
    const bool batch_held = ctx.batch != nullptr && ctx.batch->valid();
    invalidate_batch(ctx);
    auto done = reconcile_new_entry(ctx, conn, parent_id, name, entry.kind(), entry, subfolders);
    if (!done) return std::unexpected(std::move(done.error()));
    // A new item adds a row under its own name and changes no other row; anything else (a move
    // recognised by inode, a page's leftover) may have moved rows the batch holds.
    if (batch_held && *done == NewEntry::Inserted) ctx.batch->hold_again_without(name);
    return {};
  }
  if (row->kind != entry.kind()) {
    invalidate_batch(ctx);
    auto whole = store::require_item(conn, row->id);
    if (!whole) return std::unexpected(std::move(whole.error()));
    if (auto looked = handle_vanished_item(ctx, conn, *whole); !looked) return looked;
    // A row of the entry's kind may stand under the same name beside the old one.
    auto same = store::find_child_of_kind(conn, parent_id, name, entry.kind());
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same) return scan_known_entry(ctx, conn, store::scan_row_of(**same), entry, subfolders);
    auto done = reconcile_new_entry(ctx, conn, parent_id, name, entry.kind(), entry, subfolders);
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
  }
  const bool another_inode = row->file_id != store::stored_file_id(entry.file_id);
  if (row->kind == store::ItemKind::File && row->local_state == store::LocalState::Placeholder &&
      row->file_id && another_inode) {
    // The user moved a freed file away and made a new file at its name: the freed file's row
    // follows it where the scan meets it, and only then is this entry met, as a new one. Taken
    // for a new version here, its bytes would replace the server's content, and the placeholder,
    // left without a row, would go.
    auto whole = store::require_item(conn, row->id);
    if (!whole) return std::unexpected(std::move(whole.error()));
    auto away = freed_file_moved_within_space(ctx, conn, *whole);
    if (!away) return std::unexpected(std::move(away.error()));
    if (*away) {
      if (ctx.held != nullptr) {
        ctx.held->push_back(HeldEntry{.parent_id = parent_id, .entry = entry});
      } else {
        ctx.changes.rescan = true;  // a full scan meets the freed file first
      }
      return {};
    }
  }
  if (ctx.held != nullptr && another_inode) {
    auto moved_here = is_moved_rows_entry(ctx, conn, parent_id, name, entry);
    if (!moved_here) return std::unexpected(std::move(moved_here.error()));
    if (*moved_here) {
      ctx.held->push_back(HeldEntry{.parent_id = parent_id, .entry = entry});
      return {};
    }
  }
  if (another_inode && ctx.writable() && !ctx.moves_only) {
    // The user deleted this row's file and moved another row's placeholder onto its name (or
    // swapped the two): the row's file is gone from here, and the entry is the other row's move.
    auto displaced = is_others_placeholder_moved_here(ctx, conn, *row, parent_id, name, entry);
    if (!displaced) return std::unexpected(std::move(displaced.error()));
    if (*displaced) {
      invalidate_batch(ctx);
      auto whole = store::require_item(conn, row->id);
      if (!whole) return std::unexpected(std::move(whole.error()));
      auto gone = delete_displaced_item(ctx, conn, *whole);
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (*gone) {
        auto moved =
            reconcile_new_entry(ctx, conn, parent_id, name, entry.kind(), entry, subfolders);
        if (!moved) return std::unexpected(std::move(moved.error()));
        return {};
      }
    }
  }
  return scan_known_entry(ctx, conn, *row, entry, subfolders);
}

}  // namespace zimbrel::core::engine
