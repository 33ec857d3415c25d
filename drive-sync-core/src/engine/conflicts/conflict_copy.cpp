/*
 * Saves an item's local content by giving it to a new row beside the item and queueing that row's
 * upload. make_conflict_copy picks a free name, inserts the row, hands the content over (an entry
 * on disk or a staged edit, depending on the adapter) and only then clears the item's own local
 * columns. It works inside a transaction its caller holds. keep_conflict_copy opens that
 * transaction itself, makes the copy, forgets the original and removes the queue row. Both gather
 * their events in a change list, which keep_conflict_copy delivers once the lock is released.
 */
#include "engine/conflicts/conflict_copy.hpp"

#include <fmt/format.h>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/forget_subtree.hpp"
#include "files/beneath.hpp"
#include "store/conflict_log.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/staged.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::engine {
namespace {

// The first name of the base and its numbered forms that no sibling has ignoring case and that
// nothing occupies on disk.
Result<std::string> free_copy_name(const EngineShared& engine, store::Connection& conn,
                                   const store::ItemRow& item, const std::string& base) {
  // The parent's path is resolved once, since the candidates differ only in their last component.
  auto parent = store::item_path(conn, *item.parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto parent_dir = store::relative_item_path(engine.sync_root, *parent);
  if (!parent_dir) return std::unexpected(std::move(parent_dir.error()));
  const bool folder = item.kind == store::ItemKind::Folder;
  // Number 1 stands for the base itself, so the numbered forms begin at 2: "a (conflict from
  // laptop, 2024-05-06 14.07).pdf" is followed by "a (conflict from laptop, 2024-05-06 14.07)
  // (2).pdf".
  for (std::uint32_t n = 1; n <= kConflictCopyLastNumber; ++n) {
    std::string candidate = n == 1 ? base : numbered_name(base, n, folder);
    // No row is passed over: the original keeps its name while the copy is made, so it counts as a
    // sibling too.
    auto taken = store::child_name_taken(conn, *item.parent_id, candidate, std::nullopt);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) continue;
    if (files::lstat_beneath(engine.sync_root, *parent_dir / candidate)) continue;
    return candidate;
  }
  return fail(CoreError::invalid_input("no free name found"));
}

// Reads the row again on each call, so the record shows what earlier steps of the same transaction
// wrote. A record taken before such a step does not follow it.
Result<store::Item> record_of(const EngineShared& engine, store::Connection& conn,
                              const store::SpaceRow& space, std::int64_t id) {
  auto row = store::require_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  return item_record(engine, conn, *row, space);
}

// Gives the copy the item's local content: its entry on disk, or its staged edit.
Result<void> hand_over_content(const EngineShared& engine, store::Connection& conn,
                               const store::SpaceRow& space, const store::ItemRow& item,
                               const std::filesystem::path& item_path, std::int64_t copy) {
  // This first record serves as the move's target: it carries the copy's name, while the content
  // still lies under the item's.
  auto record = record_of(engine, conn, space, copy);
  if (!record) return std::unexpected(std::move(record.error()));
  if (engine.adapter->works_on_paths()) {
    auto at = store::relative_item_path(engine.sync_root, item_path);
    if (!at) return std::unexpected(std::move(at.error()));
    // Without an entry there is nothing to keep: a move would make an empty placeholder at the
    // copy's name, and its upload would send zeros for the user's content.
    if (files::lstat_beneath(engine.sync_root, *at)) {
      // The adapter gets the old path separately, because the record names only the place to move
      // to.
      if (auto moved = engine.adapter->move_item(*record, item_path.native()); !moved) {
        return moved;
      }
    }
    // Runs whether or not an entry was moved, so the copy's row is brought up to date in both
    // cases.
    return refresh_local_stat(engine, conn, *record);
  }
  // Off paths the copy takes over the size and time recorded for the item. The file id stays NULL.
  if (auto set =
          store::set_item_local_file(conn, copy, std::nullopt, item.local_size, item.local_mtime);
      !set) {
    return set;
  }
  // The staged edit must belong to the copy before the adapter materialises it. The record is then
  // read anew, because the one from the start predates the local size and time set above.
  if (auto moved = store::move_staged_edit(conn, item.id, copy); !moved) return moved;
  auto staged = record_of(engine, conn, space, copy);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return engine.adapter->materialize_item(*staged);
}

}  // namespace

Result<std::int64_t> make_conflict_copy(const EngineShared& engine, store::Connection& conn,
                                        const store::SpaceRow& space, const store::ItemRow& item,
                                        store::ConflictKind kind, events::ItemChangeList& changes) {
  // A root has no parent folder to put a sibling in, and free_copy_name dereferences parent_id
  // without a check of its own.
  if (!item.parent_id) {
    return fail(CoreError::invalid_input("a space root cannot be a conflict copy"));
  }
  // The clock is read once, so all candidates carry the same minute and differ only in their
  // number.
  const std::string base =
      conflict_copy_name(item.name, engine.device_name, local_now_micros(engine), engine.english);
  auto name = free_copy_name(engine, conn, item, base);
  if (!name) return std::unexpected(std::move(name.error()));
  // Needed twice below: as the source of the move and as the original path in the conflict log.
  auto item_path = store::item_path(conn, item.id);
  if (!item_path) return std::unexpected(std::move(item_path.error()));

  // The local values win over the server's, because the copy holds the local content: with a local
  // size of 1200 and a server size of 1000 the row gets 1200, and 1000 only when the local size is
  // NULL.
  auto copy = store::insert_item(conn, {.space_id = item.space_id,
                                        .parent_id = item.parent_id,
                                        .name = *name,
                                        .kind = item.kind,
                                        .size = item.local_size.value_or(item.size),
                                        .mtime = item.local_mtime.value_or(item.mtime),
                                        .local_state = store::LocalState::Dirty});
  if (!copy) return copy;
  if (auto handed = hand_over_content(engine, conn, space, item, *item_path, *copy); !handed) {
    return std::unexpected(std::move(handed.error()));
  }
  // Read after the hand-over, so that the Changed record pushed at the end carries the copy's
  // final local state.
  auto record = record_of(engine, conn, space, *copy);
  if (!record) return std::unexpected(std::move(record.error()));

  // From here the content belongs to the copy. Values left on the original would describe a file
  // that now has another name.
  if (auto cleared =
          store::set_item_local_file(conn, item.id, std::nullopt, std::nullopt, std::nullopt);
      !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // The chunk places go for the same reason: they describe local content the item no longer has.
  if (auto chunks = store::delete_item_chunks(conn, item.id); !chunks) {
    return std::unexpected(std::move(chunks.error()));
  }
  auto queued = store::enqueue_upload(conn, *copy, store::UploadOp::Content, item.space_id,
                                      std::nullopt, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // One reading of the clock serves both the log row and the event, so their times agree.
  const Micros now = engine_now_micros(engine);
  auto logged = store::log_conflict(conn, item.id, kind, *item_path, record->path, now);
  if (!logged) return std::unexpected(std::move(logged.error()));

  events::push_item_change(changes, events::ConflictKept{.record = {
                                                             .id = *logged,
                                                             .item_id = item.id,
                                                             .kind = kind,
                                                             .original_path = item_path->native(),
                                                             .copy_path = record->path.native(),
                                                             .created_at = now,
                                                         }});
  // This must be the last use of the record, as it is moved from here and the conflict event above
  // still reads its path.
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*record)});
  return *copy;
}

// The change list lives outside the locked block so that it outlasts the transaction and can be
// delivered without the lock.
Result<void> keep_conflict_copy(EngineShared& engine, const store::QueueUploadRow& row) {
  events::ItemChangeList changes;
  Result<void> done;
  {
    store::Tx tx = engine.db->lock();
    store::Connection& conn = tx.connection();
    done = tx.immediate_transaction([&]() -> Result<void> {
      auto context = store::load_upload_context(conn, row.item_id);
      if (!context) return std::unexpected(std::move(context.error()));
      // An empty context means the item is gone: there is nothing to copy or forget, and only the
      // queue row is left to remove.
      if (*context) {
        auto copy = make_conflict_copy(engine, conn, (*context)->space, (*context)->item,
                                       store::ConflictKind::DeleteEdit, changes);
        if (!copy) return std::unexpected(std::move(copy.error()));
        // Forgetting comes after the copy, because it deletes the item's rows and, with an adapter
        // off paths, its local entry. By now the content already belongs to the copy.
        if (auto forgot =
                forget_item_subtree(engine, conn, (*context)->space, (*context)->item, changes);
            !forgot) {
          return forgot;
        }
      }
      return store::delete_upload_row(conn, row.id, row.idem_key);
    });
  }
  // Delivered without looking at `done`, since a rollback does not undo a move already made on
  // disk.
  deliver_transfer_changes(engine, changes);
  return done;
}

}  // namespace zimbrel::core::engine
