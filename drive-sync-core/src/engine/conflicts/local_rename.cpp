/*
 * Moves an item aside when the server refuses its name, then puts its job back in the queue.
 * move_job_effects opens the transaction and picks an entry point by the row's op; both entry
 * points lead to rename_and_requeue, which loads the item, lets take_free_name change row and
 * disk, queues the operation and records the change. Changes gather in a list that leaves the
 * engine only after the transaction succeeded.
 */
#include "engine/conflicts/local_rename.hpp"

#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/conflicts/free_numbered_name.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::engine {
namespace {

// Moves the item aside to a free name, on disk and in its row; its new record.
Result<store::Item> take_free_name(const EngineShared& shared, store::Connection& conn,
                                   const store::UploadContext& context) {
  const store::ItemRow& item = context.item;
  auto name = free_numbered_name(shared, conn, item);
  if (!name) return std::unexpected(std::move(name.error()));
  // Taken before the row changes: where the entry is on disk now.
  const std::string old_path = context.path.string();
  // The row is renamed before the disk so that the record built from it carries the new name,
  // while old_path still says where the entry lies.
  if (auto set = store::set_item_parent_and_name(conn, item.id, *item.parent_id, *name); !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Read again because `item` still holds the old name.
  auto row = store::require_item(conn, item.id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = item_record(shared, conn, *row, context.space);
  if (!record) return std::unexpected(std::move(record.error()));
  // The disk move comes last: if it or an earlier step fails, the row change can still be rolled
  // back and the entry keeps its old name.
  if (auto moved = shared.adapter->move_item(*record, old_path); !moved) {
    return std::unexpected(std::move(moved.error()));
  }
  return record;
}

// The rename, then `op` queued again for the item.
Result<void> rename_and_requeue(const EngineShared& shared, store::Connection& conn,
                                const store::QueueUploadRow& row, store::UploadOp op,
                                const std::optional<Uuid>& node_id,
                                const std::optional<std::string>& previous_path,
                                events::ItemChangeList& changes) {
  auto context = store::load_upload_context(conn, row.item_id);
  if (!context) return std::unexpected(std::move(context.error()));
  if (!*context) return store::delete_upload_row(conn, row.id, row.idem_key);
  // Checked before the rename: a rename on disk survives the rollback of a later failure.
  if (op == store::UploadOp::Move && !node_id) {
    return fail(CoreError::protocol("move job has no node id"));
  }
  auto record = take_free_name(shared, conn, **context);
  if (!record) return std::unexpected(std::move(record.error()));
  auto queued = store::enqueue_upload(conn, row.item_id, op, row.space_id, node_id, previous_path);
  if (!queued) return std::unexpected(std::move(queued.error()));
  events::push_item_change(changes, events::ItemChanged{std::move(*record)});
  return {};
}

}  // namespace

Result<void> apply_move_locally(const EngineShared& shared, store::Connection& conn,
                                const store::QueueUploadRow& row, events::ItemChangeList& changes) {
  return rename_and_requeue(shared, conn, row, store::UploadOp::Move, row.node_id,
                            row.previous_path, changes);
}

Result<void> rename_for_creation(const EngineShared& shared, store::Connection& conn,
                                 const store::QueueUploadRow& row,
                                 events::ItemChangeList& changes) {
  // A creation passes no node id, which the check in rename_and_requeue demands of Move alone.
  return rename_and_requeue(shared, conn, row, store::UploadOp::Mkdir, std::nullopt, std::nullopt,
                            changes);
}

Result<void> move_job_effects(EngineShared& shared, const store::QueueUploadRow& row) {
  events::ItemChangeList changes;
  Result<void> done;
  {
    // The block ends the transaction and its lock before delivery; `changes` and `done` are
    // declared outside to outlive it.
    store::Tx tx = shared.db->lock();
    done = tx.immediate_transaction([&] {
      return row.op == store::UploadOp::Mkdir
                 ? rename_for_creation(shared, tx.connection(), row, changes)
                 : apply_move_locally(shared, tx.connection(), row, changes);
    });
  }
  // After a failure the list is dropped, since it would describe rows that were rolled back.
  if (done) deliver_transfer_changes(shared, changes);
  return done;
}

}  // namespace zimbrel::core::engine
