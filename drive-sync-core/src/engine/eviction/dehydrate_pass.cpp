/*
 * Works off the queue of files to free, and re-evaluates items after a settings change. The queue
 * pass alternates short transactions with frees: decide settles one row and hands back a
 * generation, free_file then takes the lock itself where it needs it, and a failed free can come
 * back as a put-off. The reload pass first publishes the new settings in the engine, then applies
 * folder exclusions, and walks the items in pages only if there were none to apply. Both passes
 * walk with an id cursor and check the stop signal between steps.
 */
#include "engine/eviction/dehydrate_pass.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "engine/base/folder_exclusions.hpp"
#include "engine/base/hydrate_policy.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/eviction/eviction_outcome.hpp"
#include "engine/eviction/free_file.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/settings.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;

// Parent id that makes decide leave a row untouched, before the item's path is walked.
constexpr std::int64_t kWaitingForParent = -1;

// What the decision of one due row left to do outside the lock: the generation to free it with.
using FreeWith = std::optional<std::int64_t>;

// Settles one due row inside the caller's transaction. An empty result means there is nothing to
// free now: the row was deleted, put off or left as it is. A value is the row's own generation,
// which take_lease compares once more before it writes the lease.
Result<FreeWith> decide(store::Connection& conn, std::int64_t id, Micros now) {
  const FreeWith none;
  auto state = store::dehydrate_row_state(conn, id);
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return none;
  auto fg = store::folder_generation(conn);
  if (!fg) return std::unexpected(std::move(fg.error()));
  auto applied = store::folder_generation_applied(conn);
  if (!applied) return std::unexpected(std::move(applied.error()));
  // The row is neither deleted nor put off here, so it is still due in the next pass. With
  // generation 5 current and 4 applied, nothing is decided yet.
  if (*applied != *fg) return none;
  auto row = store::load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    if (auto gone = store::delete_dehydrate_row(conn, id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    return none;
  }
  const store::ItemRow& r = **row;
  if (r.parent_id == kWaitingForParent) return none;
  auto space = store::load_space(conn, r.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return none;
  auto settings = policy::load_eviction_settings(conn);
  if (!settings) return std::unexpected(std::move(settings.error()));
  auto walked = store::item_path_and_pin(conn, id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  // Stale means the reason for freeing is gone. A row chosen at generation 4 is stale at
  // generation 5, even if its folder is still excluded.
  const bool stale = (*state)->generation != *fg || (*state)->cancelled || (*space)->removing ||
                     !policy::under_excluded_folder(settings->folders, walked->path) ||
                     policy::resolve_effective_pin(*settings, walked->pin, walked->path,
                                                   r.kind == store::ItemKind::File,
                                                   r.size) == store::Pin::AlwaysLocal;
  // A stale row is dropped whatever work is pending, so the query is skipped and the false is
  // never consulted.
  auto pending = stale ? Result<bool>(false) : store::has_pending_work(conn, id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // A placeholder without pending work has no content left to free; one with pending work falls
  // through to the put-off.
  if (stale || (r.local_state == LocalState::Placeholder && !*pending)) {
    if (auto gone = store::delete_dehydrate_row(conn, id); !gone) {
      return std::unexpected(std::move(gone.error()));
    }
    return none;
  }
  if (r.local_state == LocalState::Hydrated && !*pending) return FreeWith((*state)->generation);
  // With now at 1,000,000,000 the row waits until 1,300,000,000 microseconds, five minutes on.
  if (auto put_off = store::set_dehydrate_delay(conn, id, now + kDehydratePutOff); !put_off) {
    return std::unexpected(std::move(put_off.error()));
  }
  return none;
}

// A failed free puts its row off, while the row still holds the generation that chose it.
Result<void> put_off_after_failure(store::StateDb& db, std::int64_t id, std::int64_t generation,
                                   Micros now) {
  return db.transaction([&](store::Tx& tx) -> Result<void> {
    auto state = store::dehydrate_row_state(tx.connection(), id);
    if (!state) return std::unexpected(std::move(state.error()));
    // The queue may have changed during the free. A row chosen again by a newer generation must
    // not inherit this failure's delay, and a deleted row needs none.
    if (!*state || (*state)->generation != generation) return {};
    return store::set_dehydrate_delay(tx.connection(), id, now + kDehydratePutOff);
  });
}

// Whether the pass must stop: a lease is left (an eviction pending or undecided).
Result<bool> lease_left(store::StateDb& db) {
  auto lease = oldest_eviction_lease(db);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return lease->has_value();
}

}  // namespace

Result<void> run_dehydrate_queue(EngineShared& engine, events::ItemChangeList& changes,
                                 const common::Shutdown& stop) {
  store::StateDb& db = *engine.db;
  auto leased = lease_left(db);
  if (!leased) return std::unexpected(std::move(leased.error()));
  if (*leased) return {};
  // Read once for the whole pass: a row put off during it waits until this time plus 300 s, so it
  // cannot become due again before the pass ends.
  const Micros now = engine_now_micros(engine);
  for (std::int64_t cursor = 0;;) {
    // The lock ends with this lambda, because the transaction and the free below take it
    // themselves.
    auto batch = [&] {
      store::Tx tx = db.lock();
      return store::due_dehydrate_rows(tx.connection(), cursor, now);
    }();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (batch->empty()) return {};
    for (const store::DueDehydrateRow& due : *batch) {
      // Between files: a stop ends the pass here, the rows not reached still due.
      if (stop.is_fired()) return fail(CoreError::cancelled());
      // A root swapped meanwhile holds another folder's files: the rows stay due for the pass
      // that runs once the root is back.
      if (root_refusal(engine)) return {};
      auto decided =
          db.transaction([&](store::Tx& tx) { return decide(tx.connection(), due.item_id, now); });
      if (!decided) return std::unexpected(std::move(decided.error()));
      if (!*decided) continue;
      // Passing false skips the age and save-space tests of automatic frees. The generation makes
      // take_lease repeat the exclusion and pin checks, since settings can change after decide's
      // transaction.
      auto freed = free_file(engine, due.item_id, **decided, false, changes, stop);
      if (freed) {
        // Success does not prove the content is gone: a pending or unknown answer from the adapter
        // also returns success and keeps the lease open.
        auto left = lease_left(db);
        if (!left) return std::unexpected(std::move(left.error()));
        if (*left) return {};
      } else if (freed.error().kind() == CoreError::Kind::Database ||
                 freed.error().kind() == CoreError::Kind::Cancelled) {
        // A database error or a stop concerns the whole pass, so this row gets no delay. Other
        // errors put off this row alone and the loop goes on.
        return freed;
      } else if (auto put_off = put_off_after_failure(db, due.item_id, **decided, now); !put_off) {
        return put_off;
      }
    }
    // Moves past rows that were kept as well, which could otherwise be read again without end.
    cursor = batch->back().item_id;
  }
}

Result<void> dehydrate_queue_task(EngineShared& engine, const common::Shutdown& stop) {
  events::ItemChangeList changes;
  auto result = run_dehydrate_queue(engine, changes, stop);
  // Files freed before an error or a stop are already recorded as placeholders, so their changes
  // must be announced even when the pass failed.
  deliver_job_changes(engine, changes);
  return result;
}

Result<void> reload_policy_pass(EngineShared& engine, const common::Shutdown& stop) {
  std::shared_ptr<const policy::EvictionSettings> settings;
  std::string ignore;
  {
    // One lock covers both reads, so the eviction settings and the ignore text come from the same
    // state of the database.
    store::Tx tx = engine.db->lock();
    auto loaded = policy::load_eviction_settings(tx.connection());
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    auto text = store::read_setting(tx.connection(), "ignore");
    if (!text) return std::unexpected(std::move(text.error()));
    settings = std::make_shared<const policy::EvictionSettings>(std::move(*loaded));
    ignore = text->value_or("");
  }
  engine.policy.replace(std::move(settings));
  engine.ignore_patterns.replace(
      std::make_shared<const policy::IgnorePatterns>(policy::builtin_exclusion_patterns(ignore)));
  auto applied = apply_folder_exclusions(engine, stop);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (*applied) return {};
  // An adapter deaf to pin changes needs only the items that may take a download request.
  const bool every_item = engine.adapter->hears_pin_changes();
  for (std::int64_t cursor = 0;;) {
    if (stop.is_fired()) return fail(CoreError::cancelled());
    auto items = engine.db->transaction([&](store::Tx& tx) -> Result<std::vector<store::Item>> {
      // Read anew for each page, since the settings can change between two page transactions.
      auto s = policy::load_eviction_settings(tx.connection());
      if (!s) return std::unexpected(std::move(s.error()));
      auto page = every_item ? store::items_page(tx.connection(), cursor)
                             : store::placeholder_files_page(tx.connection(), cursor);
      if (!page) return std::unexpected(std::move(page.error()));
      std::vector<store::Item> out;
      PolicyPageCache read;
      for (const store::ItemRow& row : *page) {
        // Advances for each row, hydrated or not, so a page that yields nothing to announce still
        // moves the walk on.
        cursor = row.id;
        auto hydrated = hydrate_by_policy(engine, tx.connection(), row, *s, &read);
        if (!hydrated) return std::unexpected(std::move(hydrated.error()));
        if (*hydrated && every_item) out.push_back(std::move((*hydrated)->item));
      }
      // An empty result list cannot mark the end, as a page may have rows and collect none. If the
      // last page ends at id 40, the next read from 40 is empty and sets -1.
      if (page->empty()) cursor = -1;
      return out;
    });
    if (!items) return std::unexpected(std::move(items.error()));
    if (cursor == -1) return {};
    for (const store::Item& item : *items) {
      if (stop.is_fired()) return fail(CoreError::cancelled());
      if (auto told = engine.adapter->pin_changed_item(item, item.effective_pin); !told) {
        return std::unexpected(std::move(told.error()));
      }
    }
  }
}

}  // namespace zimbrel::core::engine
