/*
 * Works in two passes over one snapshot of the stored rows. Entries of the server's list go first,
 * each to the update of a known row or to the creation of a new one; rows whose id is missing from
 * the list are dismantled afterwards. The helpers commit their own transactions, so a failure
 * leaves earlier steps in place, and the removing column marks a dismantling that a later run has
 * to finish or undo. One change list is passed through every step and delivered after the last
 * one, and the rows handed back are read afresh.
 */
#include "engine/pull/spaces_reconcile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "engine/conflicts/access_lost.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/pull/remote_node_apply.hpp"
#include "engine/pull/space_folders.hpp"
#include "files/beneath.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

// Clamps instead of wrapping, since the columns are signed: 9223372036854775808 (2^63) is stored
// as 9223372036854775807, where a plain cast would give a negative quota.
std::int64_t stored_bytes(std::uint64_t bytes) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bytes, kMax));
}

// No limit stays empty and is distinct from a limit of 0, which leaves no room at all.
std::optional<std::int64_t> stored_limit(const remote::SpaceQuota& quota) {
  if (!quota.limit) return std::nullopt;
  return stored_bytes(*quota.limit);
}

// Folds the two ways of having no row, a failed query and an unknown id, into one error, so
// callers can use the item without a second check.
Result<store::ItemRow> root_row(store::Connection& conn, std::int64_t id) {
  auto row = store::load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", id)));
  return std::move(**row);
}

// A space the rows know: the server's name, permission and quota, and what changed with them.
Result<void> update_known(EngineShared& engine, const remote::Space& listed,
                          const store::SpaceRow& row, events::ItemChangeList& changes) {
  const auto limit = stored_limit(listed.quota);
  const auto used = stored_bytes(listed.quota.used);
  // The comparison is strict: with a limit of 100, use of 99 lifts the block and use of 100 keeps
  // it. A space without a limit is lifted too. Nothing here sets the block.
  const bool lift_block = row.upload_block && (!limit || used < *limit);
  auto updated = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    auto set = store::update_space_row(conn, row.id, listed.name, listed.permission, limit, used);
    if (!set) return set;
    // The row passed in was read before this transaction, so it still holds the old name to
    // compare with. The rename shares the transaction that stores the new name.
    if (row.kind == wire::SpaceKind::Team && listed.name != row.name) {
      if (auto renamed = rename_team_space_root(engine, conn, row.id, changes); !renamed) {
        return renamed;
      }
    }
    if (lift_block) {
      if (auto lifted = store::set_space_column(conn, "upload_block", row.id, 0); !lifted) {
        return lifted;
      }
    }
    // A space listed again cancels an unfinished dismantling; with the mark left on, the final
    // filter in reconcile would drop the space from the result.
    if (row.removing) return store::set_space_column(conn, "removing", row.id, 0);
    return {};
  });
  if (!updated) return updated;

  // Both checks compare the permission from before the update with the listed one, so they react
  // to a change and not to a state. The call comes after the commit because handle_access_lost
  // needs the lock released.
  if (row.permission == wire::Permission::Write && listed.permission == wire::Permission::Read) {
    return handle_access_lost(engine, row.id, false, changes);
  }
  if (row.permission == wire::Permission::Read && listed.permission == wire::Permission::Write) {
    store::Tx tx = engine.db->lock();
    store::Connection& conn = tx.connection();
    // Loaded again because the caller's row still says Read, while the record should be built from
    // the permission just stored.
    auto space = store::load_space(conn, row.id);
    if (!space) return std::unexpected(std::move(space.error()));
    // Without a row or a root item there is no folder to make writable, which counts as success.
    if (!*space || !(*space)->root_item_id) return {};
    auto root = root_row(conn, *(*space)->root_item_id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto record = item_record(engine, conn, *root, **space);
    if (!record) return std::unexpected(std::move(record.error()));
    return engine.adapter->set_read_only_item(*record, false);
  }
  return {};
}

// A space new to the rows: its row, its root item and its folder, in one transaction.
Result<void> add_new(EngineShared& engine, const remote::Space& listed,
                     const std::string& local_dir, events::ItemChangeList& changes) {
  // Kept outside the transaction because the change record pushed after the commit needs the id.
  std::int64_t root_id = 0;
  auto added = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    auto inserted = store::insert_space_row(conn, {.id = listed.id,
                                                   .kind = listed.kind,
                                                   .name = listed.name,
                                                   .permission = listed.permission,
                                                   .root_node_id = listed.root_node_id,
                                                   .local_dir = local_dir,
                                                   .quota_limit = stored_limit(listed.quota),
                                                   .quota_used = stored_bytes(listed.quota.used)});
    if (!inserted) return inserted;
    // The space row and its root item refer to each other: the item needs the space's id, so the
    // space goes in first without a root and gets root_item_id once the item has one. The item is
    // named after the local folder, which can differ from the server's name.
    auto id = store::insert_item(conn, {.space_id = listed.id,
                                        .node_id = listed.root_node_id,
                                        .name = local_dir,
                                        .kind = store::ItemKind::Folder,
                                        .local_state = store::LocalState::Hydrated});
    if (!id) return std::unexpected(std::move(id.error()));
    root_id = *id;
    if (auto set = store::set_space_column(conn, "root_item_id", listed.id, *id); !set) {
      return set;
    }
    // Read back so that the record is built from a row that already carries root_item_id.
    auto space = store::load_space(conn, listed.id);
    if (!space) return std::unexpected(std::move(space.error()));
    if (!*space) return fail(CoreError::not_found("space row vanished"));
    auto root = root_row(conn, *id);
    if (!root) return std::unexpected(std::move(root.error()));
    auto record = item_record(engine, conn, *root, **space);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto made = engine.adapter->materialize_item(*record); !made) return made;
    return refresh_local_stat(engine, conn, *record);
  });
  if (!added) return added;
  // Pushed only after the commit, so a space that could not be added is never announced.
  events::push_item_change(
      changes, events::LocalSpaceAdded{.space = {
                                           .name = listed.name,
                                           .local_dir = local_dir,
                                           .space_id = listed.id,
                                           .root_item_id = root_id,
                                           .read_only = listed.permission == wire::Permission::Read,
                                           .kind = static_cast<std::uint8_t>(listed.kind),
                                       }});
  return {};
}

// A space the server no longer lists: its changes kept, its content, rows and folder gone.
Result<void> dismantle(EngineShared& engine, const store::SpaceRow& row,
                       events::ItemChangeList& changes) {
  // Committed on its own before anything is taken away, so an interruption at any later point up
  // to the row's deletion leaves a row that shows the removal was under way.
  auto marked = engine.db->transaction([&](store::Tx& tx) {
    return store::set_space_column(tx.connection(), "removing", row.id, 1);
  });
  if (!marked) return marked;
  // Only the permission changes; name and quota are written back as they were. The caller's copy
  // keeps the old permission, which the closing record reports.
  auto read_only = engine.db->transaction([&](store::Tx& tx) {
    return store::update_space_row(tx.connection(), row.id, row.name, wire::Permission::Read,
                                   row.quota_limit, row.quota_used);
  });
  if (!read_only) return read_only;
  // Has to come before the removal below, while the items and queued uploads it may need to keep
  // still exist.
  if (auto kept = handle_access_lost(engine, row.id, true, changes); !kept) return kept;
  auto removed = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    auto space = store::load_space(conn, row.id);
    if (!space) return std::unexpected(std::move(space.error()));
    // A row that is already gone is no error: the folder removal and the change record still
    // follow.
    if (!*space) return {};
    if ((*space)->root_item_id) {
      auto root = store::load_item(conn, *(*space)->root_item_id);
      if (!root) return std::unexpected(std::move(root.error()));
      if (*root) {
        auto record = item_record(engine, conn, **root, **space);
        if (!record) return std::unexpected(std::move(record.error()));
        // A removal cut short may have taken the folder already.
        auto open = engine.adapter->set_read_only_item(*record, false);
        if (!open && !files::is_os_error(open.error(), ENOENT)) return open;
        auto gone = remove_remote_subtree(engine, conn, **space, **root, changes,
                                          SubtreeRemoval::AccessLost);
        if (!gone) return std::unexpected(std::move(gone.error()));
        if (auto rows = store::delete_subtree_rows(conn, (*root)->id); !rows) return rows;
      }
    }
    // Also reached when the space has no root item, so its uploads and its row go in that case
    // too.
    auto uploads = store::delete_space_uploads(conn, row.id);
    if (!uploads) return std::unexpected(std::move(uploads.error()));
    return store::delete_space_row(conn, row.id);
  });
  if (!removed) return removed;
  // Works from the caller's copy, as the stored row has just been deleted, and runs outside the
  // transaction.
  if (auto folder = remove_space_folder(engine, row, changes); !folder) return folder;
  events::push_item_change(
      changes, events::LocalSpaceRemoved{.space = {
                                             .name = row.name,
                                             .local_dir = row.local_dir,
                                             .space_id = row.id,
                                             .root_item_id = row.root_item_id.value_or(0),
                                             .read_only = row.permission == wire::Permission::Read,
                                             .kind = static_cast<std::uint8_t>(row.kind),
                                         }});
  return {};
}

Result<std::vector<store::SpaceRow>> reconcile(EngineShared& engine,
                                               const std::vector<remote::Space>& listed,
                                               events::ItemChangeList& changes) {
  auto rows = store::list_local_spaces(*engine.db);
  if (!rows) return rows;
  const std::string container = team_container(*rows, engine.english);
  std::vector<std::string> taken;
  // Lost spaces count as well, since their folders still exist until the second pass.
  for (const store::SpaceRow& row : *rows) taken.push_back(row.local_dir);

  for (const remote::Space& space : listed) {
    if (space.kind != wire::SpaceKind::Personal && space.kind != wire::SpaceKind::Team) continue;
    auto known = std::find_if(rows->begin(), rows->end(),
                              [&](const store::SpaceRow& row) { return row.id == space.id; });
    if (known != rows->end()) {
      if (auto done = update_known(engine, space, *known, changes); !done) {
        return std::unexpected(std::move(done.error()));
      }
      continue;
    }
    std::string local_dir = choose_local_dir(space.kind, space.name, container, taken);
    if (auto done = add_new(engine, space, local_dir, changes); !done) {
      return std::unexpected(std::move(done.error()));
    }
    // Keeps two new spaces of the same name in one list from being given the same folder.
    taken.push_back(std::move(local_dir));
  }

  // Every listed kind counts here, including those the first pass skipped.
  for (const store::SpaceRow& row : *rows) {
    const bool still_listed = std::any_of(listed.begin(), listed.end(),
                                          [&](const auto& space) { return space.id == row.id; });
    if (still_listed) continue;
    if (auto done = dismantle(engine, row, changes); !done) {
      return std::unexpected(std::move(done.error()));
    }
  }

  // The first snapshot lacks the added spaces and still holds the dismantled ones and old values.
  auto now = store::list_local_spaces(*engine.db);
  if (!now) return now;
  // A mark can survive to this point: a listed space of a skipped kind is neither updated nor
  // dismantled, so its row keeps removing as it was.
  std::erase_if(*now, [](const store::SpaceRow& row) { return row.removing; });
  return now;
}

}  // namespace

Result<std::vector<store::SpaceRow>> reconcile_spaces(EngineShared& engine,
                                                      std::vector<remote::Space> listed) {
  events::ItemChangeList changes;
  auto rows = reconcile(engine, listed, changes);
  listed.clear();
  deliver_job_changes(engine, changes);
  return rows;
}

boost::asio::awaitable<Result<std::vector<store::SpaceRow>>> list_and_reconcile_spaces(
    EngineShared& engine) {
  auto listed = co_await remote::list_spaces(*engine.remote);
  // A failed listing must stop here. Passed on as an empty list, it would have every stored space
  // dismantled.
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  // A local the blocking job borrows: GCC 12 destroys what a lambda temporary in a co_await
  // captures by value twice.
  std::vector<remote::Space> spaces = std::move(*listed);
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the job has finished.
  co_return co_await common::spawn_blocking(
      [&] { return reconcile_spaces(engine, std::move(spaces)); });
}

}  // namespace zimbrel::core::engine
