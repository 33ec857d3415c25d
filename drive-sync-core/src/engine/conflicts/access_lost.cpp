/*
 * Handles a space that stopped accepting this device's changes. It drops the queued uploads in a
 * transaction of their own, then walks the unsynchronized items page by page, setting local
 * versions aside and restoring what the server holds, and last locks the root and adds at most one
 * report. The walk's position and count belong to handle_access_lost and pass through each page by
 * reference, while change records gather in the caller's list. apply_read_only_space stores the
 * read permission first, runs the same steps and delivers the records.
 */
#include "engine/conflicts/access_lost.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "chunking/file_meta.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/conflicts/keep_local.hpp"
#include "engine/conflicts/lost_item.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "engine/conflicts/saved_change_paths.hpp"
#include "files/beneath.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/subtree.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether the entry at the file's path is the placeholder of its server version that an earlier
// run put there before it ended without its COMMIT: no local version to keep.
bool holds_restored_placeholder(const EngineShared& engine, const store::ItemRow& item,
                                const std::filesystem::path& path) {
  auto at = store::relative_item_path(engine.sync_root, path);
  if (!at) return false;
  auto st = files::lstat_beneath(engine.sync_root, *at);
  // All three must match: mode 0, the row's size and its mtime. A file of the same size with mode
  // 0644 counts as a local version. A failed lstat gives false, and the path then goes through
  // keep_local_version.
  return st && S_ISREG(st->st_mode) && (st->st_mode & 07777) == 0 &&
         static_cast<std::int64_t>(st->st_size) == item.size &&
         common::micros_from_timespec(st->st_mtim) == item.mtime;
}

// One unsynchronized item of a space whose entries are plain paths.
Result<void> keep_lost_path_item(const EngineShared& engine, store::Connection& conn,
                                 const store::SpaceRow& space, const store::ItemRow& item,
                                 const std::filesystem::path& path,
                                 events::ItemChangeList& changes) {
  if (!item.node_id) {
    auto copy = keep_local_version(engine, conn, space, path, changes);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // An empty result means nothing was set aside: no conflict is recorded, but the steps after it
    // still run.
    if (*copy) {
      // The conflict carries no item id, as the row it would name is deleted just below.
      auto recorded = record_conflict(engine, conn, std::nullopt, path, **copy, changes);
      if (!recorded) return recorded;
    }
    if (auto removed = store::delete_subtree_rows(conn, item.id); !removed) return removed;
    events::push_item_change(changes,
                             events::ItemRemoved{.node_id = std::nullopt, .item_id = item.id});
    return {};
  }
  // A folder has no content of its own to set aside; unsynchronized entries in it come up in the
  // walk as their own rows.
  if (item.kind != store::ItemKind::File) return {};
  // Checked before the copy, or a placeholder left by an interrupted run would be kept as if it
  // were the user's edit.
  if (holds_restored_placeholder(engine, item, path)) {
    return restore_item(engine, conn, space, item, true, changes);
  }
  auto copy = keep_local_version(engine, conn, space, path, changes);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (*copy) {
    auto recorded = record_conflict(engine, conn, item.id, path, **copy, changes);
    if (!recorded) return recorded;
  }
  return restore_item(engine, conn, space, item, true, changes);
}

// One page of the walk in its own transaction; the number of rows read (0 ends the walk).
Result<std::size_t> keep_lost_page(const EngineShared& engine, const store::SpaceRow& space,
                                   std::int64_t& after_id, std::uint64_t& kept,
                                   events::ItemChangeList& changes) {
  // A rollback undoes this page's rows but not `after_id`, `kept` or `changes`, which live outside
  // the transaction. The caller stops at the first error and does not run the page again.
  return engine.db->transaction([&](store::Tx& tx) -> Result<std::size_t> {
    store::Connection& conn = tx.connection();
    auto page = store::unsynced_items_page(conn, space.id, after_id, kLostItemPage);
    if (!page) return std::unexpected(std::move(page.error()));
    for (const store::ItemRow& listed : *page) {
      // Moves on before the row is looked at, so one that has gone is passed over and the next
      // page starts behind it.
      after_id = listed.id;
      // Rows change as the walk goes: an item may have left with an ancestor's subtree.
      auto item = store::load_item(conn, listed.id);
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) continue;
      // Counts each row still present, folders included, whatever its handler then does.
      ++kept;
      auto path = store::item_path(conn, listed.id);
      if (!path) return std::unexpected(std::move(path.error()));
      Result<void> done = engine.adapter->works_on_paths()
                              ? keep_lost_path_item(engine, conn, space, **item, *path, changes)
                              : handle_lost_item(engine, conn, space, **item, changes, 0);
      if (!done) return std::unexpected(std::move(done.error()));
    }
    // The rows listed, not those handled: a page whose items had all left must not look like the
    // end of the walk.
    return page->size();
  });
}

Result<void> make_root_read_only(const EngineShared& engine, const store::SpaceRow& space) {
  if (!space.root_item_id) return {};
  store::Tx tx = engine.db->lock();
  auto root = store::require_item(tx.connection(), *space.root_item_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto item = item_record(engine, tx.connection(), *root, space);
  if (!item) return std::unexpected(std::move(item.error()));
  // The database lock taken above is still held during this call.
  auto done = engine.adapter->set_read_only_item(*item, true);
  // A folder gone has no mode to set: a removal cut short may have taken it already.
  if (!done && files::is_os_error(done.error(), ENOENT)) return {};
  return done;
}

// Losing access with nothing kept is silent, while turning read-only is reported even then. A
// personal space changes the place named and, for a read-only space, the kind. With 3 kept and a
// personal space, "Team" gives: "Team" is now read-only; 3 local change(s) were kept in your
// personal drive (Conflicts).
std::optional<events::ProblemReport> report(const EngineShared& engine,
                                            const store::SpaceRow& space, bool access_lost,
                                            std::uint64_t kept, bool has_personal) {
  const std::string location =
      has_personal ? std::string("your personal drive (Conflicts)")
                   : fmt::format("\"{}\"", saved_changes_default_name(engine.english));
  if (access_lost) {
    if (kept == 0) return std::nullopt;
    return events::ProblemReport{
        .kind = events::ProblemKind::Preserved,
        .message = fmt::format(
            "you no longer have access to \"{}\"; {} unsynced local change(s) were kept in {}",
            space.name, kept, location)};
  }
  const events::ProblemKind kind =
      has_personal ? events::ProblemKind::ReadOnly : events::ProblemKind::Preserved;
  if (kept == 0) {
    return events::ProblemReport{.kind = kind,
                                 .message = fmt::format("\"{}\" is now read-only", space.name)};
  }
  return events::ProblemReport{
      .kind = kind,
      .message = fmt::format("\"{}\" is now read-only; {} local change(s) were kept in {}",
                             space.name, kept, location)};
}

}  // namespace

Result<void> handle_access_lost(const EngineShared& engine, const Uuid& space_id, bool access_lost,
                                events::ItemChangeList& changes) {
  std::optional<store::SpaceRow> space;
  {
    // Released at the end of this block, because the transactions below take the lock themselves.
    store::Tx tx = engine.db->lock();
    auto loaded = store::load_space(tx.connection(), space_id);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    space = std::move(*loaded);
  }
  if (!space) return {};

  // Committed on its own before any item is touched: no upload of the space runs again. A move
  // or delete not sent changed only the item's row (or took it away): in a space that stays,
  // the next pull reads it whole, which puts each such item back where the server holds it.
  auto dropped = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    // Asked before the uploads are deleted, as the answer lies in the queue rows that the deletion
    // takes away.
    auto node_ops = store::space_moves_or_deletes_queued(tx.connection(), space_id);
    if (!node_ops) return std::unexpected(std::move(node_ops.error()));
    if (*node_ops && !access_lost) {
      auto again = store::fetch_space_again(tx.connection(), space_id);
      if (!again) return again;
    }
    auto deleted = store::delete_space_uploads(tx.connection(), space_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
  if (!dropped) return std::unexpected(std::move(dropped.error()));

  std::int64_t after_id = 0;
  std::uint64_t kept = 0;
  // Only an empty page ends the walk: 700 items, if none leaves on the way, take pages of 512, 188
  // and 0.
  for (;;) {
    auto read = keep_lost_page(engine, *space, after_id, kept, changes);
    if (!read) return std::unexpected(std::move(read.error()));
    if (*read == 0) break;
  }

  // Comes after the walk, which still moves and restores entries below this folder. It runs for
  // lost access too.
  if (auto locked = make_root_read_only(engine, *space); !locked) return locked;
  auto spaces = store::list_local_spaces(*engine.db);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  if (auto problem =
          report(engine, *space, access_lost, kept, find_personal_space(*spaces) != nullptr)) {
    events::push_item_change(changes, std::move(*problem));
  }
  return {};
}

Result<void> apply_read_only_space(EngineShared& engine, const Uuid& space_id) {
  auto stored = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    auto space = store::load_space(tx.connection(), space_id);
    if (!space) return std::unexpected(std::move(space.error()));
    // A missing row is no error: handle_access_lost looks the space up again and returns early as
    // well.
    if (!*space) return {};
    return store::update_space_row(tx.connection(), space_id, (*space)->name,
                                   wire::Permission::Read, (*space)->quota_limit,
                                   (*space)->quota_used);
  });
  if (!stored) return stored;
  events::ItemChangeList changes;
  Result<void> handled = handle_access_lost(engine, space_id, false, changes);
  // Pages committed before a failure stay, so their records describe real changes and go out
  // before the result is returned.
  deliver_job_changes(engine, changes);
  return handled;
}

}  // namespace zimbrel::core::engine
