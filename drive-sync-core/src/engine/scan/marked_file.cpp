#include "engine/scan/marked_file.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include "engine/base/item_record.hpp"
#include "engine/conflicts/conflict_copy.hpp"
#include "engine/conflicts/keep_local.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "files/beneath.hpp"
#include "files/modes.hpp"
#include "local/placeholder.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;

// Nothing was written into it: the placeholder stays one, by its new stat.
Result<bool> keep_placeholder(ScanContext& ctx, store::Connection& conn, const store::ItemRow& row,
                              const LocalEntry& entry) {
  auto local = store::set_item_local_file(conn, row.id, store::stored_file_id(entry.file_id),
                                          static_cast<std::int64_t>(entry.size), entry.mtime);
  if (!local) return std::unexpected(std::move(local.error()));
  if (row.local_state == LocalState::Placeholder) return true;
  // The synced content is no longer on disk.
  if (auto set = store::set_item_local_state(conn, row.id, LocalState::Placeholder); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto gone = store::delete_item_chunks(conn, row.id); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  auto loaded = store::require_item(conn, row.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto item = store::item_record(ctx.engine, conn, *loaded, ctx.space);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->effective_pin == store::Pin::AlwaysLocal && row.size > 0) {
    auto asked = store::request_download(conn, row.id, store::kPolicyPriority);
    if (!asked) return std::unexpected(std::move(asked.error()));
  }
  api::push_item_change(ctx.changes, api::ItemChanged{.item = std::move(*item)});
  return true;
}

// The kept copy is the user's file: usable, and no longer marked, so that it can go up.
void unmark_copy(const api::EngineShared& engine, const std::filesystem::path& copy) {
  auto abs = store::relative_item_path(engine.sync_root, copy);
  if (!abs) return;
  if (auto at = files::open_parent_beneath(engine.sync_root, *abs)) {
    struct stat st {};
    if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && (st.st_mode & 07777) == 0) {
      (void)files::chmod_at(at->dir.get(), at->name, files::new_file_mode(files::process_umask()));
    }
  }
  (void)local::clear_state_xattr(engine.sync_root, *abs);
}

// Written into: what is there is kept beside the item, which gets its server version back.
Result<bool> keep_written_placeholder(ScanContext& ctx, store::Connection& conn,
                                      const store::ItemRow& row,
                                      const std::filesystem::path& path) {
  ctx.counts.reverted += 1;
  std::optional<std::filesystem::path> copy;
  if (ctx.writable()) {
    auto id = make_conflict_copy(ctx.engine, conn, ctx.space, row, store::ConflictKind::EditEdit,
                                 ctx.changes);
    if (!id) return std::unexpected(std::move(id.error()));
    auto at = store::item_path(conn, *id);
    if (!at) return std::unexpected(std::move(at.error()));
    copy = std::move(*at);
  } else {
    auto kept = keep_local_version(ctx.engine, conn, ctx.space, path, ctx.changes);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (*kept) {
      auto recorded = record_conflict(ctx.engine, conn, row.id, path, **kept, ctx.changes);
      if (!recorded) return std::unexpected(std::move(recorded.error()));
      copy = std::move(**kept);
    }
  }
  if (copy) unmark_copy(ctx.engine, *copy);
  auto current = store::require_item(conn, row.id);
  if (!current) return std::unexpected(std::move(current.error()));
  auto restored = restore_item(ctx.engine, conn, ctx.space, *current, false, ctx.changes);
  if (!restored) return std::unexpected(std::move(restored.error()));
  // The pull left this placeholder to the scan, yet its cursor went past the version it left: the
  // placeholder put back here meets that version when the space is fetched whole again.
  if (auto refetch = store::fetch_space_again(conn, row.space_id); !refetch) {
    return std::unexpected(std::move(refetch.error()));
  }
  if (copy) {
    api::push_item_change(
        ctx.changes,
        api::ProblemReport{
            .kind = api::ProblemKind::Preserved,
            .message = fmt::format("\"{}\" was written while its content was not on "
                                   "this device; what was written is kept as \"{}\"",
                                   utf8_lossy(path.native()), utf8_lossy(copy->native()))});
  }
  return true;
}

}  // namespace

Result<bool> reconcile_marked_file(ScanContext& ctx, store::Connection& conn,
                                   const store::ItemRow& row, const LocalEntry& entry) {
  if (row.local_state != LocalState::Placeholder && row.local_state != LocalState::Hydrated) {
    return false;
  }
  auto path = store::item_path(conn, row.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  if (!local::has_placeholder_mark(ctx.engine.sync_root, *abs)) return false;

  const bool placeholder = row.local_state == LocalState::Placeholder ||
                           row.file_id != store::stored_file_id(entry.file_id);
  const bool written = !local::nothing_written_into(
      entry.allocated, entry.size, row.size, local::has_mode_000(ctx.engine.sync_root, *abs));
  if (!placeholder || (written && row.size <= 0)) {
    // Its upload refuses a marked file; should the attribute stay, that error says why.
    (void)local::clear_state_xattr(ctx.engine.sync_root, *abs);
    return false;
  }
  if (!written) return keep_placeholder(ctx, conn, row, entry);
  return keep_written_placeholder(ctx, conn, row, *path);
}

}  // namespace zimbrel::core::engine
