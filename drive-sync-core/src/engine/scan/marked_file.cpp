#include "engine/scan/marked_file.hpp"

#include <fmt/format.h>

#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/conflicts/conflict_copy.hpp"
#include "engine/conflicts/forget_subtree.hpp"
#include "engine/conflicts/keep_local.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "engine/scan/reconcile.hpp"
#include "files/beneath.hpp"
#include "local/leftovers.hpp"
#include "local/placeholder.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "store/upload_queue.hpp"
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
  // The synced content is no longer on disk; a change recorded without this judgement is none.
  if (store::has_local_changes(row.local_state)) {
    if (auto dropped = store::delete_upload_ops(conn, row.id, true); !dropped) {
      return std::unexpected(std::move(dropped.error()));
    }
  }
  if (auto set = store::set_item_local_state(conn, row.id, LocalState::Placeholder); !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto gone = store::delete_item_chunks(conn, row.id); !gone) {
    return std::unexpected(std::move(gone.error()));
  }
  auto loaded = store::require_item(conn, row.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto item = item_record(ctx.engine, conn, *loaded, ctx.space);
  if (!item) return std::unexpected(std::move(item.error()));
  if (item->effective_pin == store::Pin::AlwaysLocal && row.size > 0) {
    auto asked = store::request_download(conn, row.id, store::kPolicyPriority);
    if (!asked) return std::unexpected(std::move(asked.error()));
  }
  events::push_item_change(ctx.changes, events::ItemChanged{.item = std::move(*item)});
  return true;
}

// A placeholder of no node that nothing was written into stands for nothing: it goes (while it
// is still as made) and so does its row with its queued work.
Result<bool> forget_placeholder(ScanContext& ctx, store::Connection& conn,
                                const store::ItemRow& row, const std::filesystem::path& abs,
                                const LocalEntry& entry) {
  local::remove_unwritten_placeholder(ctx.engine.sync_root, abs, entry.size, entry.mtime);
  if (auto forgot = forget_item_subtree(ctx.engine, conn, ctx.space, row, ctx.changes); !forgot) {
    return std::unexpected(std::move(forgot.error()));
  }
  events::push_item_change(ctx.changes,
                           events::ItemRemoved{.node_id = row.node_id, .item_id = row.id});
  return true;
}

// The kept copy is the user's file: usable, and no longer marked, so that it can go up.
void unmark_copy(const EngineShared& engine, const std::filesystem::path& copy) {
  auto abs = store::relative_item_path(engine.sync_root, copy);
  if (abs) local::unmark_users_file(engine.sync_root, *abs);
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
  // The restore drops what is queued; a move of the placeholder (renamed before the scan met
  // what was written) still goes up.
  auto move = store::queued_upload_op(conn, row.id, store::UploadOp::Move);
  if (!move) return std::unexpected(std::move(move.error()));
  auto restored = restore_item(ctx.engine, conn, ctx.space, *current, false, ctx.changes);
  if (!restored) return std::unexpected(std::move(restored.error()));
  if (*move) {
    auto queued = store::enqueue_upload(conn, row.id, store::UploadOp::Move, (*move)->space_id,
                                        (*move)->node_id, (*move)->previous_path);
    if (!queued) return std::unexpected(std::move(queued.error()));
  }
  // The pull left this placeholder to the scan, yet its cursor went past the version it left: the
  // placeholder put back here meets that version when the space is fetched whole again.
  if (auto refetch = store::fetch_space_again(conn, row.space_id); !refetch) {
    return std::unexpected(std::move(refetch.error()));
  }
  if (copy) {
    events::push_item_change(
        ctx.changes,
        events::ProblemReport{
            .kind = events::ProblemKind::Preserved,
            .message = fmt::format("\"{}\" was written while its content was not on "
                                   "this device; what was written is kept as \"{}\"",
                                   utf8_lossy(path.native()), utf8_lossy(copy->native()))});
  }
  return true;
}

// Whether the marked entry at the row's path is another item's empty file moved there: an empty
// server file stays marked once downloaded, its placeholder being all its content, so the entry is
// the user's file and no placeholder of this row.
Result<bool> is_moved_empty_file(ScanContext& ctx, store::Connection& conn,
                                 const store::ItemRow& row, const LocalEntry& entry) {
  if (!entry.file_id || row.file_id == store::stored_file_id(entry.file_id) || !row.parent_id) {
    return false;
  }
  auto other = store::item_by_file_id(conn, *entry.file_id, ctx.space.id);
  if (!other) return std::unexpected(std::move(other.error()));
  if (!*other || (*other)->id == row.id || (*other)->size > 0) return false;
  return is_moved_rows_entry(ctx, conn, *row.parent_id, row.name, entry);
}

}  // namespace

Result<bool> reconcile_marked_file(ScanContext& ctx, store::Connection& conn,
                                   const store::ItemRow& row, const LocalEntry& entry) {
  if (row.local_state == LocalState::Uploading) return false;
  auto path = store::item_path(conn, row.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto abs = store::relative_item_path(ctx.engine.sync_root, *path);
  if (!abs) return std::unexpected(std::move(abs.error()));
  const auto content = local::marked_content(ctx.engine.sync_root, *abs, row.size);
  if (!content) return false;
  auto moved_empty = is_moved_empty_file(ctx, conn, row, entry);
  if (!moved_empty) return std::unexpected(std::move(moved_empty.error()));
  if (*moved_empty) {
    local::unmark_users_file(ctx.engine.sync_root, *abs);
    return false;
  }

  // A synced file that kept the mark holds its own content; any other marked entry is the
  // engine's placeholder of the row.
  const bool placeholder = row.local_state != LocalState::Hydrated ||
                           row.file_id != store::stored_file_id(entry.file_id);
  const bool node_content = row.node_id && row.size > 0;
  if (placeholder && *content == local::MarkedContent::Untouched) {
    if (row.node_id) return keep_placeholder(ctx, conn, row, entry);
    if (entry.size > 0) return forget_placeholder(ctx, conn, row, *abs, entry);
  }
  if (!placeholder && *content == local::MarkedContent::Untouched && row.size <= 0) {
    // An empty node's placeholder is all its content: a time set on it changes none of it.
    auto local = store::set_item_local_file(conn, row.id, store::stored_file_id(entry.file_id),
                                            static_cast<std::int64_t>(entry.size), entry.mtime);
    if (!local) return std::unexpected(std::move(local.error()));
    return true;
  }
  if (placeholder && *content == local::MarkedContent::WrittenInto && node_content) {
    return keep_written_placeholder(ctx, conn, row, *path);
  }
  // The user's: its upload refuses a marked file; should the attribute stay, the next
  // judgement meets it again.
  local::unmark_users_file(ctx.engine.sync_root, *abs);
  return false;
}

Result<bool> rejudge_marked_file(EngineShared& engine, std::int64_t item_id) {
  auto generation = next_scan_generation(*engine.db);
  if (!generation) return std::unexpected(std::move(generation.error()));
  events::ItemChangeList changes;
  Result<bool> judged;
  {
    store::Tx tx = engine.db->lock();
    store::Connection& conn = tx.connection();
    judged = tx.immediate_transaction([&]() -> Result<bool> {
      auto row = store::load_item(conn, item_id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row || (*row)->kind != store::ItemKind::File) return true;
      auto space = store::load_space(conn, (*row)->space_id);
      if (!space) return std::unexpected(std::move(space.error()));
      if (!*space) return true;
      auto path = store::item_path(conn, item_id);
      if (!path) return std::unexpected(std::move(path.error()));
      auto abs = store::relative_item_path(engine.sync_root, *path);
      if (!abs) return std::unexpected(std::move(abs.error()));
      const auto stat = files::stat_local_beneath(engine.sync_root, *abs);
      if (!stat || stat->is_dir) return true;
      LocalEntry entry;
      static_cast<LocalStat&>(entry) = *stat;
      entry.name = (*row)->name;
      ScanContext ctx{
          .engine = engine, .space = **space, .changes = changes, .generation = *generation};
      auto settled = reconcile_marked_file(ctx, conn, **row, entry);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled && (*row)->local_state != LocalState::Uploading) {
        if (auto edit = reconcile_changed_file(ctx, conn, **row, entry); !edit) {
          return std::unexpected(std::move(edit.error()));
        }
      }
      if (!local::has_placeholder_mark(engine.sync_root, *abs)) return true;
      auto queued = store::upload_op_queued(conn, item_id, store::UploadOp::Content);
      if (!queued) return std::unexpected(std::move(queued.error()));
      return !*queued;
    });
  }
  deliver_job_changes(engine, changes);
  return judged;
}

}  // namespace zimbrel::core::engine
