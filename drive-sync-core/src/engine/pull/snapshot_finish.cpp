/*
 * Ends a tree snapshot in a fixed order: waiting items are placed, items left with an old
 * generation are removed, the cursor and synced_once are stored, then read-only handling and the
 * root's change record follow. Both walks go through the rows by item id, one page per lock and
 * immediate transaction, with the cursor kept by the loop outside. Every step appends to one
 * change list, which finish_snapshot delivers at the end. An error in the walks leaves synced_once
 * unset, so the next reading of the space starts a new snapshot.
 */
#include "engine/pull/snapshot_finish.hpp"

#include <fmt/format.h>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/conflicts/access_lost.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/pull/apply_context.hpp"
#include "engine/pull/remote_node_apply.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/snapshot_rows.hpp"

namespace zimbrel::core::engine {
namespace {

// Where a waiting item can go: the placed item of its parent node in this space, if any.
Result<std::optional<std::int64_t>> ready_parent(store::Connection& conn,
                                                 const store::SpaceRow& space,
                                                 const Uuid& parent_node) {
  // Three outcomes reach the caller: an error, an empty optional (keep waiting) and the parent's
  // item id.
  auto id = store::item_id_by_node_id(conn, parent_node);
  if (!id || !*id) return id;
  auto parent = store::load_item(conn, **id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  // The node's item may belong to another space; an item is never placed across spaces.
  if (!*parent || (*parent)->space_id != space.id) return std::optional<std::int64_t>();
  // A parent whose chain does not reach its space's root (it waits itself) has no place yet.
  if (!store::item_path_and_pin(conn, **id)) return std::optional<std::int64_t>();
  return id;
}

// One transaction over one page of pending rows; whether it placed anything, or none when the
// page was empty.
Result<std::optional<bool>> place_pending_page(EngineShared& engine, const store::SpaceRow& space,
                                               std::int64_t generation, std::int64_t& cursor,
                                               events::ItemChangeList& changes) {
  // Declared outside the transaction so that the list outlives a rollback and can still be used to
  // undo the entries.
  std::vector<MadeEntry> made;
  store::Tx tx = engine.db->lock();
  store::Connection& conn = tx.connection();
  auto done = tx.immediate_transaction([&]() -> Result<std::optional<bool>> {
    auto page = store::pending_parents_page(conn, cursor, kFinishPage);
    if (!page) return std::unexpected(std::move(page.error()));
    // Empty means the sweep reached its end; false means there were rows but none could be placed,
    // and the sweep goes on.
    if (page->empty()) return std::optional<bool>();
    // Moves past the whole page, so rows that stay waiting are not read again in this sweep.
    cursor = page->back().item_id;
    ApplyContext context{.mode = ApplyMode::SnapshotPage,
                         .remote_gen = generation,
                         .engine = engine,
                         .space = space,
                         .changes = changes,
                         .made = &made};
    bool placed = false;
    for (const store::PendingParent& pending : *page) {
      auto item = store::load_item(conn, pending.item_id);
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) {
        // Without its item the row could never be resolved and would come back in every sweep.
        if (auto gone = store::delete_pending_parent(conn, pending.item_id); !gone) {
          return std::unexpected(std::move(gone.error()));
        }
        continue;
      }
      // The page is not limited to one space; rows of other spaces are left untouched.
      if ((*item)->space_id != space.id) continue;
      auto parent = ready_parent(conn, space, pending.parent_node_id);
      if (!parent) return std::unexpected(std::move(parent.error()));
      if (!*parent) continue;
      // A folder the server put under its own subfolder stays where it is, its row waiting,
      // rather than failing every snapshot of the space at it.
      if ((*item)->parent_id != store::kWaitingForParent) {
        // If A is to go under B while B lies inside A, A is an ancestor of B and the move would
        // cut both off from the root. An item still at kWaitingForParent needs no test:
        // ready_parent asked for a chain that reaches the root, and such a chain cannot pass
        // through it.
        auto cycle = store::is_same_or_ancestor(conn, (*item)->id, **parent);
        if (!cycle) return std::unexpected(std::move(cycle.error()));
        if (*cycle) continue;
      }
      if (auto done = place_pending_item(context, conn, **item, **parent); !done) {
        return std::unexpected(std::move(done.error()));
      }
      placed = true;
    }
    return std::optional<bool>(placed);
  });
  // A rollback undoes only the rows, so entries already made in the sync root are taken back here,
  // with the StateDb lock still held by tx.
  if (!done) take_back_made_entries(engine, made);
  return done;
}

// Sweeps until one places nothing. Say item 5 waits for folder 9, and 9 for a folder already
// placed: the first sweep skips 5 and places 9, the second places 5, the third places nothing and
// ends it. Each repeated sweep follows one that used up at least one pending row, so the loop
// ends.
Result<void> place_pending_items(EngineShared& engine, const store::SpaceRow& space,
                                 std::int64_t generation, events::ItemChangeList& changes) {
  std::int64_t cursor = 0;
  bool progress = false;
  for (;;) {
    auto page = place_pending_page(engine, space, generation, cursor, changes);
    if (!page) return std::unexpected(std::move(page.error()));
    // The outer optional tells whether there was a page, the inner bool whether it placed
    // anything.
    if (*page) {
      progress = progress || **page;
      continue;
    }
    // A child visited before its waiting parent is placed by a later sweep.
    if (!progress) return {};
    cursor = 0;
    progress = false;
  }
}

// One transaction over one page of items the snapshot did not report; false once none is left.
Result<bool> remove_unreported_page(EngineShared& engine, const store::SpaceRow& space,
                                    std::int64_t generation, std::int64_t& cursor,
                                    events::ItemChangeList& changes) {
  store::Tx tx = engine.db->lock();
  store::Connection& conn = tx.connection();
  return tx.immediate_transaction([&]() -> Result<bool> {
    auto page = store::unreported_items_page(conn, space.id, generation, cursor, kFinishPage);
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return false;
    // Rows that remove_remote_subtree leaves in place would otherwise be listed again for ever.
    cursor = page->back().id;
    for (const store::ItemRow& listed : *page) {
      // Rows of a subtree removed earlier in the page are gone by now.
      auto row = store::load_item(conn, listed.id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row || (*row)->parent_id == store::kWaitingForParent) continue;
      // Works on the row just loaded, not the listed one, which an earlier removal in this page
      // may have outdated.
      auto removed = remove_remote_subtree(engine, conn, space, **row, changes);
      if (!removed) return std::unexpected(std::move(removed.error()));
    }
    return true;
  });
}

// One pass is enough, unlike the placing: no row has to wait for another, and the cursor only
// moves up.
Result<void> remove_unreported_items(EngineShared& engine, const store::SpaceRow& space,
                                     std::int64_t generation, events::ItemChangeList& changes) {
  std::int64_t cursor = 0;
  for (;;) {
    auto more = remove_unreported_page(engine, space, generation, cursor, changes);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
  }
}

Result<void> finish(EngineShared& engine, const store::SpaceRow& space,
                    std::optional<std::uint64_t> snapshot_seq, std::int64_t generation,
                    events::ItemChangeList& changes) {
  // Must come before the removal: an item moved on the server keeps its old place until its new
  // parent is known, and could be removed along with an unreported old folder.
  if (auto placed = place_pending_items(engine, space, generation, changes); !placed) {
    return placed;
  }
  if (auto removed = remove_unreported_items(engine, space, generation, changes); !removed) {
    return removed;
  }
  // Both columns change together: synced_once without the new cursor would send the next reading
  // to the feed at an outdated position.
  auto stored = engine.db->transaction([&](store::Tx& tx) -> Result<void> {
    auto cursor = store::set_space_column(tx.connection(), "cursor", space.id,
                                          static_cast<std::int64_t>(snapshot_seq.value_or(0)));
    if (!cursor) return cursor;
    return store::set_space_column(tx.connection(), "synced_once", space.id, 1);
  });
  if (!stored) return stored;
  // An error from here on finds the cursor and synced_once already stored, so the next reading
  // continues with the feed.
  if (space.permission == wire::Permission::Read) {
    if (auto lost = handle_access_lost(engine, space.id, false, changes); !lost) return lost;
  }
  if (!space.root_item_id) return {};
  return record_space_root_change(*engine.db, *space.root_item_id, changes, engine, space);
}

}  // namespace

Result<void> finish_snapshot(EngineShared& engine, const store::SpaceRow& space,
                             std::optional<std::uint64_t> snapshot_seq, std::int64_t generation) {
  events::ItemChangeList changes;
  auto done = finish(engine, space, snapshot_seq, generation, changes);
  // Pages committed before an error stay, so their records must still go out.
  deliver_job_changes(engine, changes);
  return done;
}

// Takes the StateDb lock itself, which is why finish calls it only after its own transaction has
// ended.
Result<void> record_space_root_change(store::StateDb& db, std::int64_t root_item_id,
                                      events::ItemChangeList& changes, const EngineShared& engine,
                                      const store::SpaceRow& space) {
  store::Tx tx = db.lock();
  auto row = store::load_item(tx.connection(), root_item_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", root_item_id)));
  auto record = item_record(engine, tx.connection(), **row, space);
  if (!record) return std::unexpected(std::move(record.error()));
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*record)});
  return {};
}

}  // namespace zimbrel::core::engine
