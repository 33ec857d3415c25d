/*
 * Settles a refused upload in one transaction that picks one of four endings: the item is gone,
 * the server holds the same content, a newer staged edit has replaced the uploaded one, or the
 * contents differ and both are kept. The work on files that the transaction makes unnecessary
 * waits until it has succeeded, so the name of a consumed staged copy travels up from take_node to
 * reconcile_with_server_node, which removes it.
 */
#include "engine/uploads/reconcile_upload.hpp"

#include <array>

#include "engine/base/job_changes.hpp"
#include "engine/conflicts/conflict_copy.hpp"
#include "engine/conflicts/forget_subtree.hpp"
#include "engine/staged/remove_staged.hpp"
#include "engine/staged/staged_settle.hpp"
#include "engine/uploads/commit_bookkeeping.hpp"
#include "engine/uploads/created_node.hpp"
#include "runtime/runtime.hpp"
#include "store/item_by_node.hpp"
#include "store/items.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

using StagedName = std::optional<std::string>;

// A deleted node doesn't count even when its hash is equal: taking it would tie the item to
// something in the trash, so the local content is kept as a copy instead.
bool same_content(const wire::Node& node, const wire::ContentHash& uploaded) {
  return node.content_hash && *node.content_hash == uploaded && !node.deleted_at;
}

// The server already holds what was uploaded: the item takes the node as if it had committed.
Result<StagedName> take_node(const EngineShared& shared, store::Connection& conn,
                             const ServerNodeRefusal& refusal, const store::UploadContext& context,
                             events::ItemChangeList& changes) {
  const wire::Node& node = refusal.node;
  const std::int64_t id = refusal.row.item_id;
  if (auto applied = apply_created_node(shared, conn, id, node, changes); !applied) {
    return std::unexpected(std::move(applied.error()));
  }
  // Size, time, hash and version come from the node, while parent and name stay those the item has
  // locally.
  if (auto set = store::set_item_remote_fields(conn, id, context.item.parent_id, context.item.name,
                                               static_cast<std::int64_t>(node.size_bytes),
                                               node.modified_at, node.content_hash,
                                               node.current_version_id);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  // The result is the staged copy's name when this upload used one up, for removal once the
  // transaction has succeeded.
  return finish_local_upload(shared, conn, refusal.row, refusal.staged, node, refusal.hashed_from,
                             changes);
}

// Different content: the local content is kept as a copy first, then the item follows the
// server.
Result<void> keep_both(const EngineShared& shared, store::Connection& conn,
                       const ServerNodeRefusal& refusal, const store::UploadContext& context,
                       events::ItemChangeList& changes) {
  const wire::Node& node = refusal.node;
  const std::int64_t id = refusal.row.item_id;
  auto copy = make_conflict_copy(shared, conn, context.space, context.item,
                                 store::ConflictKind::EditEdit, changes);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The copy took the item's local content; what the item holds now is what to settle.
  auto item = store::require_item(conn, id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto holder = store::item_by_node_id(conn, node.id);
  if (!holder) return std::unexpected(std::move(holder.error()));
  // Finding the item itself as holder is normal for a refused commit; after a refused create there
  // may be no holder at all.
  const bool held_elsewhere = *holder && (*holder)->id != id;
  // Two items must not stand for one node, and a deleted node offers nothing to follow. In both
  // cases the item is forgotten; its content is already in the copy made above.
  if (held_elsewhere || node.deleted_at) {
    if (auto forgotten = forget_item_subtree(shared, conn, context.space, *item, changes);
        !forgotten) {
      return forgotten;
    }
  } else {
    if (auto adopted = adopt_server_node(shared, conn, context, *item, node, true, changes);
        !adopted) {
      return adopted;
    }
  }
  // Both branches end here. The delete is guarded by the key the refused request was sent under,
  // so a row queued again under another key is left alone.
  return store::delete_upload_row(conn, refusal.row.id, refusal.row.idem_key);
}

// The order of the tests decides the outcome. Equal content is tested before the staged edit,
// since the uploaded bytes are on the server whatever was edited later. The staged edit is tested
// before keep_both, so that no conflict copy is made of an upload that is already out of date.
Result<StagedName> reconcile_steps(EngineShared& shared, store::Connection& conn,
                                   const ServerNodeRefusal& refusal,
                                   events::ItemChangeList& changes) {
  const store::QueueUploadRow& row = refusal.row;
  auto context = store::load_upload_context(conn, row.item_id);
  if (!context) return std::unexpected(std::move(context.error()));
  // With no item left there is nothing to compare or keep, so only the row goes.
  if (!*context) {
    if (auto deleted = store::delete_upload_row(conn, row.id, row.idem_key); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return StagedName();
  }
  if (same_content(refusal.node, refusal.content_hash)) {
    return take_node(shared, conn, refusal, **context, changes);
  }
  // A newer local edit than the one uploaded goes up on its own row later.
  auto replaced = staged_edit_replaced(conn, row.item_id, refusal.staged);
  if (!replaced) return std::unexpected(std::move(replaced.error()));
  // The row isn't deleted here, so the item's upload stays queued.
  if (*replaced) return StagedName();
  if (auto kept = keep_both(shared, conn, refusal, **context, changes); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return StagedName();
}

}  // namespace

Result<StagedName> reconcile_upload_job(EngineShared& shared, const ServerNodeRefusal& refusal) {
  return transfer_transaction(shared,
                              [&](store::Connection& conn, events::ItemChangeList& changes) {
                                return reconcile_steps(shared, conn, refusal, changes);
                              });
}

asio::awaitable<UploadOutcome> reconcile_with_server_node(std::shared_ptr<EngineShared> shared,
                                                          ServerNodeRefusal refusal) {
  // The lambda refers to this coroutine's parameters, which is why they are taken by value and its
  // result is awaited before returning.
  auto running = common::spawn_blocking([&]() -> Result<void> {
    auto consumed = reconcile_upload_job(*shared, refusal);
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    // Removing a file can't be rolled back. A failed transaction has returned above, so a staged
    // copy that the store still names keeps its file.
    if (*consumed) remove_staged_files(shared->sync_root, std::array{**consumed});
    return {};
  });
  auto done = co_await std::move(running);
  if (!done) co_return std::move(done.error());
  co_return UploadDone{};
}

}  // namespace zimbrel::core::engine
