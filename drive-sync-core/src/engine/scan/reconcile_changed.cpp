#include "engine/base/awaited_file.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/forget_subtree.hpp"
#include "engine/conflicts/keep_local.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "engine/scan/reconcile.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

// A file that arrives whole by its download, saved at its name by the user first: they never
// held the server's content, so theirs is a new file, not the next version over that content.
// The row goes and the space is read again, which meets the new file at the node's name and
// keeps both (the same file twice is taken as one).
Result<void> take_as_new_file(ScanContext& ctx, store::Connection& conn, const store::ItemRow& row,
                              const LocalEntry& entry) {
  if (auto forgot = forget_item_subtree(ctx.engine, conn, ctx.space, row, ctx.changes); !forgot) {
    return forgot;
  }
  events::push_item_change(ctx.changes,
                           events::ItemRemoved{.node_id = row.node_id, .item_id = row.id});
  if (auto again = store::fetch_space_again(conn, row.space_id); !again) return again;
  std::vector<std::int64_t> subfolders;
  auto taken = reconcile_new_entry(ctx, conn, *row.parent_id, row.name, store::ItemKind::File,
                                   entry, subfolders);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

}  // namespace

Result<void> reconcile_changed_file(ScanContext& ctx, store::Connection& conn,
                                    const store::ItemRow& row, const LocalEntry& entry) {
  if (!ctx.writable()) {
    ctx.counts.reverted += 1;
    auto path = store::item_path(conn, row.id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto copy = keep_local_version(ctx.engine, conn, ctx.space, *path, ctx.changes);
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (!*copy) return {};
    auto recorded = record_conflict(ctx.engine, conn, row.id, *path, **copy, ctx.changes);
    if (!recorded) return recorded;
    return restore_item(ctx.engine, conn, ctx.space, row, true, ctx.changes);
  }
  if (entry_never_made(row) && row.parent_id && ctx.engine.adapter->works_on_paths()) {
    return take_as_new_file(ctx, conn, row, entry);
  }
  ctx.counts.changed += 1;
  if (auto set = store::set_item_local_state(conn, row.id, store::LocalState::Dirty); !set) {
    return set;
  }
  auto local = store::set_item_local_file(conn, row.id, store::stored_file_id(entry.file_id),
                                          static_cast<std::int64_t>(entry.size), entry.mtime);
  if (!local) return local;
  auto used = store::set_item_last_used(conn, row.id, engine_now_micros(ctx.engine));
  if (!used) return used;
  // The old content's chunks no longer describe the file; a pending download would overwrite
  // the edit.
  if (auto gone = store::delete_item_chunks(conn, row.id); !gone) return gone;
  if (auto gone = store::clear_download_request(conn, row.id); !gone) return gone;
  auto queued = store::enqueue_upload(conn, row.id, store::UploadOp::Content, row.space_id,
                                      row.node_id, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return {};
}

}  // namespace zimbrel::core::engine
