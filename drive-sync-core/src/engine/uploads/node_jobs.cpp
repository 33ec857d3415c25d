#include "engine/uploads/node_jobs.hpp"

#include <algorithm>

#include "engine/base/job_changes.hpp"
#include "engine/conflicts/local_rename.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/uploads/created_node.hpp"
#include "engine/uploads/gone_node.hpp"
#include "engine/uploads/trashed_copy.hpp"
#include "engine/uploads/unseen_below.hpp"
#include "remote/node_requests.hpp"
#include "remote/spaces.hpp"
#include "runtime/runtime.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/transfer_start.hpp"
#include "store/upload_context.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

bool has_code(const CoreError& error, ErrorCode code) { return error.server_code() == code; }

Result<std::optional<store::UploadContext>> load_context(EngineShared& shared,
                                                         std::int64_t item_id) {
  store::Tx tx = shared.db->lock();
  return store::load_upload_context(tx.connection(), item_id);
}

// Runs `steps(conn)` in one BEGIN IMMEDIATE transaction on the blocking pool.
template <typename F>
asio::awaitable<Result<void>> pooled_transaction(std::shared_ptr<EngineShared> shared, F steps) {
  auto running = common::spawn_blocking([&]() -> Result<void> {
    return shared->db->transaction([&](store::Tx& tx) { return steps(tx.connection()); });
  });
  co_return co_await std::move(running);
}

// A move within one folder is a rename.
store::ActivityKind move_kind(const std::optional<std::string>& previous_path,
                              const std::filesystem::path& current) {
  if (!previous_path) return store::ActivityKind::Move;
  return std::filesystem::path(*previous_path).parent_path() == current.parent_path()
             ? store::ActivityKind::Rename
             : store::ActivityKind::Move;
}

Result<void> journal_move(store::Connection& conn, const store::QueueUploadRow& row) {
  auto current = store::upload_row_current(conn, row.id, row.idem_key);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return {};
  auto item = store::load_item(conn, row.item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (*item) {
    auto path = store::item_path(conn, row.item_id);
    if (!path) return std::unexpected(std::move(path.error()));
    auto journalled = store::record_item_activity(conn, row.item_id, row.previous_path,
                                                  move_kind(row.previous_path, *path));
    if (!journalled) return journalled;
  }
  return store::delete_upload_row(conn, row.id, row.idem_key);
}

// A file's delete row removes the version it was based on, never a newer one.
bool newer_than_deleted(const store::QueueUploadRow& row, const wire::Node& node) {
  return row.base_version && node.kind == wire::NodeKind::File &&
         node.current_version_id != row.base_version;
}

// The row goes, and its space is fetched whole again at the next pull.
Result<void> refetch_space_for(store::Connection& conn, const store::QueueUploadRow& row) {
  auto reset = store::fetch_space_again(conn, row.space_id);
  if (!reset) return reset;
  return store::delete_upload_row(conn, row.id, row.idem_key);
}

// Puts the row's deleted node back, under a fresh key (the row's belongs to the delete). A node
// gone for good is nothing to put back.
asio::awaitable<Result<void>> restore_node(EngineShared& shared, const store::QueueUploadRow& row) {
  auto restoring =
      remote::mutate_node(*shared.remote, remote::HttpMethod::Post,
                          remote::node_restore_path(*row.node_id), std::nullopt, new_uuid_v7());
  auto restored = co_await std::move(restoring);
  if (!restored && !has_code(restored.error(), ErrorCode::NotFound)) {
    co_return std::unexpected(std::move(restored.error()));
  }
  co_return Result<void>{};
}

// Tells that another device's work which could not come back beside the node that took its name
// is left only in the server's trash.
void report_kept_in_trash(EngineShared& shared) {
  events::ItemChangeList changes;
  events::push_item_change(
      changes,
      events::ProblemReport{
          .kind = events::ProblemKind::Preserved,
          .message = "another device's change to a deleted item was kept in the server's trash"});
  deliver_transfer_changes(shared, changes);
}

// Puts back a node deleted over a version its delete never saw, and the space is fetched whole
// so that the version comes here: a pull while the row still stood passed the node by. When
// another node took the name meanwhile, asking again would meet it at every retry, and that node
// is never touched: the version comes back beside it as a new file. A failure keeps the row for
// a retry.
asio::awaitable<UploadOutcome> restore_deleted(std::shared_ptr<EngineShared> shared,
                                               store::QueueUploadRow row) {
  auto restoring = restore_node(*shared, row);
  auto restored = co_await std::move(restoring);
  if (!restored && has_code(restored.error(), ErrorCode::NameTaken)) {
    auto copying = copy_trashed_version(*shared, *row.node_id, row.idem_key);
    auto copied = co_await std::move(copying);
    if (!copied) co_return std::move(copied.error());
    if (!*copied) report_kept_in_trash(*shared);
  } else if (!restored) {
    co_return std::move(restored.error());
  }
  auto refetching = pooled_transaction(
      shared, [&](store::Connection& conn) { return refetch_space_for(conn, row); });
  co_return outcome_of(co_await std::move(refetching));
}

// A folder deleted over another device's change below it that this device never saw: the folder
// comes back with it, and the space is fetched whole so that the change comes here. A failure
// keeps the row for a retry, whose delete is answered again under its key. When another node took
// the name meanwhile, asking again would meet it at every retry, and that node is never touched:
// what changed below (the log up to the delete at `through_seq` tells) comes back in a new folder
// beside it, unless all of it was deleted again. A log cut short cannot tell, and leaves the
// folder in the server's trash, which is reported as what cannot be copied is.
asio::awaitable<UploadOutcome> keep_folder(std::shared_ptr<EngineShared> shared,
                                           store::QueueUploadRow row, std::uint64_t through_seq) {
  auto restoring = restore_node(*shared, row);
  auto restored = co_await std::move(restoring);
  if (!restored && has_code(restored.error(), ErrorCode::NameTaken)) {
    auto listing =
        nodes_changed_below_since(*shared, row.space_id, *row.node_id,
                                  static_cast<std::uint64_t>(*row.base_seq), through_seq);
    auto changed = co_await std::move(listing);
    if (!changed) co_return std::move(changed.error());
    if (!*changed) {
      report_kept_in_trash(*shared);
    } else if (!(*changed)->nodes.empty()) {  // every change deleted again leaves nothing
      auto copying = copy_trashed_changes(*shared, *row.node_id, (*changed)->nodes, row.idem_key);
      auto copied = co_await std::move(copying);
      if (!copied) co_return std::move(copied.error());
      // A folder moved in comes back without what it held, which stays in the trash.
      if (!*copied || !(*changed)->holding_unlisted.empty()) report_kept_in_trash(*shared);
    }
  } else if (!restored) {
    co_return std::move(restored.error());
  }
  auto refetching = pooled_transaction(
      shared, [&](store::Connection& conn) { return refetch_space_for(conn, row); });
  co_return outcome_of(co_await std::move(refetching));
}

// Whether this row's own delete of a folder took a change of another device's below it. A
// folder another device deleted first is not this row's to put back.
asio::awaitable<Result<bool>> took_unseen(EngineShared& shared, const store::QueueUploadRow& row,
                                          const wire::NodeMutationResponse& answer) {
  if (!row.base_seq || *row.base_seq < 0 || answer.node.kind != wire::NodeKind::Folder ||
      answer.node.updated_by_device_id != shared.device_id) {
    co_return false;
  }
  auto checking =
      changed_below_since(shared, row.space_id, answer.node.id,
                          static_cast<std::uint64_t>(*row.base_seq), answer.changelog_seq);
  co_return co_await std::move(checking);
}

// The moved item's node is gone on the server, deleted alone or with a folder above it: the
// item and what it holds are kept here, so they go up again as new.
Result<void> recreate_moved(EngineShared& shared, const store::QueueUploadRow& row,
                            const Uuid& gone_node) {
  events::ItemChangeList changes;
  auto done = shared.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    auto current = store::upload_row_current(conn, row.id, row.idem_key);
    if (!current) return std::unexpected(std::move(current.error()));
    auto item = store::load_item(conn, row.item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*current && *item && (*item)->node_id == gone_node) {
      if (auto kept = recreate_kept_subtree(shared, conn, **item, changes); !kept) return kept;
    }
    return store::delete_upload_row(conn, row.id, row.idem_key);
  });
  if (done) deliver_transfer_changes(shared, changes);
  return done;
}

// The parent is deleted on the server. The delete is first applied here as the pull applies it,
// so that the outcome does not hang on whether the pull came first; what it leaves (changed and
// never sent) goes up again as new, as a moved item whose node is gone does. Whether the row was
// dealt with: false leaves the refusal to the row (another space's or a root's node, a space not
// writable).
Result<bool> recreate_parent(EngineShared& shared, const store::QueueUploadRow& row,
                             const Uuid& parent_node_id) {
  return transfer_transaction(
      shared, [&](store::Connection& conn, events::ItemChangeList& changes) -> Result<bool> {
        auto current = store::upload_row_current(conn, row.id, row.idem_key);
        if (!current) return std::unexpected(std::move(current.error()));
        // A newer row of the item runs on its own.
        if (!*current) return true;
        auto parent = store::item_by_node_id(conn, parent_node_id);
        if (!parent) return std::unexpected(std::move(parent.error()));
        if (!*parent || !(*parent)->parent_id || (*parent)->space_id != row.space_id ||
            (*parent)->kind != store::ItemKind::Folder) {
          return false;
        }
        auto space = store::load_space(conn, row.space_id);
        if (!space) return std::unexpected(std::move(space.error()));
        if (!*space || (*space)->permission != wire::Permission::Write || (*space)->removing) {
          return false;
        }
        auto removed = remove_remote_subtree(shared, conn, **space, **parent, changes);
        if (!removed) return std::unexpected(std::move(removed.error()));
        // What the other device moved out before its delete went here with the rest, and the
        // feed has no change left that brings it back: the space is fetched whole.
        if (auto refetch = store::fetch_space_again(conn, row.space_id); !refetch) {
          return std::unexpected(std::move(refetch.error()));
        }
        if (*removed) return true;
        auto kept = store::load_item(conn, (*parent)->id);
        if (!kept) return std::unexpected(std::move(kept.error()));
        if (!*kept) return true;
        auto recreated = recreate_kept_subtree(shared, conn, **kept, changes);
        if (!recreated) return std::unexpected(std::move(recreated.error()));
        return true;
      });
}

// Whether the node is deleted or purged on the server; a failed look is the error.
asio::awaitable<Result<bool>> node_gone(EngineShared& shared, const Uuid& node_id) {
  auto asking = remote::get_node_detail(*shared.remote, node_id);
  auto detail = co_await std::move(asking);
  if (detail) co_return detail->node.deleted_at.has_value();
  if (has_code(detail.error(), ErrorCode::NotFound)) co_return true;
  co_return std::unexpected(std::move(detail.error()));
}

// Whether a parent a creation was answered NOT_FOUND under is gone: deleted into the server's
// trash or purged, while its space is still listed. A space no longer listed is out of reach
// whole, which the spaces' own handling takes care of. A failed look is the error.
asio::awaitable<Result<bool>> gone_in_listed_space(EngineShared& shared, const Uuid& space_id,
                                                   const Uuid& node_id) {
  auto listing = remote::list_spaces(*shared.remote);
  auto spaces = co_await std::move(listing);
  if (!spaces) co_return std::unexpected(std::move(spaces.error()));
  if (std::none_of(spaces->begin(), spaces->end(),
                   [&](const remote::Space& space) { return space.id == space_id; })) {
    co_return false;
  }
  auto asking = node_gone(shared, node_id);
  co_return co_await std::move(asking);
}

}  // namespace

Result<void> finish_create_job(EngineShared& shared, const store::QueueUploadRow& row,
                               const wire::CreateNodeResponse& answer) {
  const wire::Node& node = answer.node;
  events::ItemChangeList changes;
  auto done = shared.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    auto item = store::load_item(conn, row.item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!*item) {
      // The local folder went while the request ran: the new node goes again.
      auto queued = store::enqueue_upload(conn, row.item_id, store::UploadOp::Delete, row.space_id,
                                          node.id, std::nullopt);
      if (!queued) return std::unexpected(std::move(queued.error()));
      // What others put into the new folder since its creation was never seen here.
      auto sequenced = store::set_upload_base_seq(conn, row.item_id,
                                                  static_cast<std::int64_t>(answer.changelog_seq));
      if (!sequenced) return sequenced;
      if (auto applied = apply_created_node(shared, conn, row.item_id, node, changes); !applied) {
        return applied;
      }
      return store::delete_upload_row(conn, row.id, row.idem_key);
    }
    if (auto applied = apply_created_node(shared, conn, row.item_id, node, changes); !applied) {
      return applied;
    }
    auto current = store::upload_row_current(conn, row.id, row.idem_key);
    if (!current) return std::unexpected(std::move(current.error()));
    if (*current) {
      auto journalled =
          store::record_item_activity(conn, row.item_id, std::nullopt, store::ActivityKind::Create);
      if (!journalled) return journalled;
    }
    return store::delete_upload_row(conn, row.id, row.idem_key);
  });
  if (done) deliver_transfer_changes(shared, changes);
  return done;
}

asio::awaitable<UploadOutcome> create_node_step(std::shared_ptr<EngineShared> shared,
                                                store::QueueUploadRow row, Uuid parent_node_id) {
  // Deleted elsewhere: a restore would bring back everything deleted with it, the untouched
  // files included. The delete is applied here as the pull applies it, and what it keeps (the
  // changes of this device) goes up again as new.
  auto asking = gone_in_listed_space(*shared, row.space_id, parent_node_id);
  auto gone = co_await std::move(asking);
  if (!gone) co_return std::move(gone.error());
  if (*gone) {
    auto recreating =
        common::spawn_blocking([&] { return recreate_parent(*shared, row, parent_node_id); });
    auto recreated = co_await std::move(recreating);
    if (!recreated) co_return std::move(recreated.error());
    if (*recreated) co_return UploadDefer{};
  }
  // The restore is a request of its own: the row's key belongs to the creation.
  auto restoring =
      remote::mutate_node(*shared->remote, remote::HttpMethod::Post,
                          remote::node_restore_path(parent_node_id), std::nullopt, new_uuid_v7());
  auto restored = co_await std::move(restoring);
  if (!restored) co_return std::move(restored.error());
  auto requeue = pooled_transaction(shared, [&](store::Connection& conn) -> Result<void> {
    auto queued =
        store::enqueue_upload(conn, row.item_id, row.op, row.space_id, row.node_id, std::nullopt);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return {};
  });
  auto requeued = co_await std::move(requeue);
  if (!requeued) co_return std::move(requeued.error());
  co_return UploadDefer{};
}

asio::awaitable<UploadOutcome> run_folder_creation(std::shared_ptr<EngineShared> shared,
                                                   store::QueueUploadRow row) {
  auto context = load_context(*shared, row.item_id);
  if (!context) co_return std::move(context.error());
  if (!*context || (*context)->item.node_id || (*context)->item.kind != store::ItemKind::Folder) {
    co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
  }
  const store::UploadContext& ctx = **context;
  if (!ctx.parent.node_id) co_return UploadDefer{kParentPendingDelay};
  const Uuid parent_node_id = *ctx.parent.node_id;

  remote::CreateNodeRequest request{.space_id = ctx.item.space_id,
                                    .parent_id = parent_node_id,
                                    .name = ctx.item.name,
                                    .kind = wire::NodeKind::Folder,
                                    .modified_at = clamp_micros(ctx.item.mtime)};
  auto creating = remote::create_node(*shared->remote, std::move(request), row.idem_key);
  auto created = co_await std::move(creating);
  if (created) {
    auto finishing =
        common::spawn_blocking([&] { return finish_create_job(*shared, row, *created); });
    co_return outcome_of(co_await std::move(finishing));
  }
  if (has_code(created.error(), ErrorCode::NotFound)) {
    auto restoring = create_node_step(shared, row, parent_node_id);
    co_return co_await std::move(restoring);
  }
  if (has_code(created.error(), ErrorCode::NameTaken)) {
    auto renaming = common::spawn_blocking([&] { return move_job_effects(*shared, row); });
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::move(renamed.error());
    co_return UploadDefer{};
  }
  co_return std::move(created.error());
}

asio::awaitable<UploadOutcome> run_move(std::shared_ptr<EngineShared> shared,
                                        store::QueueUploadRow row) {
  auto context = load_context(*shared, row.item_id);
  if (!context) co_return std::move(context.error());
  // Never created: its creation will place it.
  if (!*context || !(*context)->item.node_id) {
    co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
  }
  const store::UploadContext& ctx = **context;
  if (!ctx.parent.node_id) co_return UploadDefer{kParentPendingDelay};

  const std::string body =
      remote::move_node_body({.name = ctx.item.name, .parent_id = ctx.parent.node_id});
  auto moving = remote::mutate_node(*shared->remote, remote::HttpMethod::Patch,
                                    remote::node_path(*ctx.item.node_id), body, row.idem_key);
  auto moved = co_await std::move(moving);
  if (moved) {
    auto journalling = pooled_transaction(
        shared, [&](store::Connection& conn) { return journal_move(conn, row); });
    co_return outcome_of(co_await std::move(journalling));
  }
  if (has_code(moved.error(), ErrorCode::NotFound)) {
    // The node itself, or only the folder it was to go into.
    const Uuid node_id = *ctx.item.node_id;
    auto asking = node_gone(*shared, node_id);
    auto gone = co_await std::move(asking);
    if (!gone) co_return std::move(gone.error());
    if (*gone) {
      auto recreating =
          common::spawn_blocking([&] { return recreate_moved(*shared, row, node_id); });
      auto recreated = co_await std::move(recreating);
      if (!recreated) co_return std::move(recreated.error());
      co_return UploadDefer{};
    }
    // Only the folder it was to go into is gone: no change of the node's will come to put it
    // back where the server holds it, so the space is fetched whole.
    auto refetching = pooled_transaction(
        shared, [&](store::Connection& conn) { return refetch_space_for(conn, row); });
    co_return outcome_of(co_await std::move(refetching));
  }
  if (has_code(moved.error(), ErrorCode::ValidationError)) {
    co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
  }
  if (has_code(moved.error(), ErrorCode::NameTaken)) {
    auto renaming = common::spawn_blocking([&] { return move_job_effects(*shared, row); });
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::move(renamed.error());
    co_return UploadDefer{};
  }
  co_return std::move(moved.error());
}

asio::awaitable<UploadOutcome> run_delete(std::shared_ptr<EngineShared> shared,
                                          store::QueueUploadRow row) {
  if (!row.node_id) co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
  const Uuid node_id = *row.node_id;
  if (row.base_version) {
    auto asking = remote::get_node_detail(*shared->remote, node_id);
    auto detail = co_await std::move(asking);
    if (!detail && !has_code(detail.error(), ErrorCode::NotFound)) {
      co_return std::move(detail.error());
    }
    if (!detail) co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
    const wire::Node& node = detail->node;
    if (node.deleted_at) {
      // This row's own delete, its answer lost while another device's version came in.
      if (newer_than_deleted(row, node) && node.updated_by_device_id == shared->device_id) {
        auto restoring = restore_deleted(shared, row);
        co_return co_await std::move(restoring);
      }
      co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
    }
    // A version this device committed itself, answered after the user deleted the file, holds
    // what the user deleted: the delete removes it.
    if (newer_than_deleted(row, node) && detail->version &&
        detail->version->id == node.current_version_id &&
        detail->version->created_by_device_id == shared->device_id) {
      row.base_version = node.current_version_id;
    }
    // Another device's version this device never saw: it stays, and comes here. The pull may
    // have gone past it already (its download found the file gone and gave up), so the space is
    // fetched whole again.
    if (newer_than_deleted(row, node)) {
      auto keeping = pooled_transaction(
          shared, [&](store::Connection& conn) { return refetch_space_for(conn, row); });
      co_return outcome_of(co_await std::move(keeping));
    }
  }
  auto deleting = remote::mutate_node(*shared->remote, remote::HttpMethod::Delete,
                                      remote::node_path(node_id), std::nullopt, row.idem_key);
  auto deleted = co_await std::move(deleting);
  if (deleted && newer_than_deleted(row, deleted->node)) {
    // The newer version came in between the look and the delete.
    auto restoring = restore_deleted(shared, row);
    co_return co_await std::move(restoring);
  }
  if (deleted) {
    // Sent first: in a quiet space the answer's place in the change log alone shows that
    // nothing came in since this device's last pull.
    auto checking = took_unseen(*shared, row, *deleted);
    auto unseen = co_await std::move(checking);
    if (!unseen) co_return std::move(unseen.error());
    if (*unseen) {
      auto keeping = keep_folder(shared, row, deleted->changelog_seq);
      co_return co_await std::move(keeping);
    }
  }
  if (deleted || has_code(deleted.error(), ErrorCode::NotFound)) {
    co_return outcome_of(store::lock_and_delete_upload_row(*shared->db, row));
  }
  if (has_code(deleted.error(), ErrorCode::ReadOnlySpace)) {
    // The space is fetched whole again, which brings the undeletable item back.
    auto resetting = pooled_transaction(
        shared, [&](store::Connection& conn) { return refetch_space_for(conn, row); });
    auto reset = co_await std::move(resetting);
    if (!reset) co_return std::move(reset.error());
  }
  co_return std::move(deleted.error());
}

}  // namespace zimbrel::core::engine
