/*
 * Runs the periodic steps of a connection in a fixed order, where a failing step keeps the later
 * ones from running. The age pass pages through old files, checks each against its space and
 * effective pin, and hands it to free_file, which takes the StateDb lock itself; every lock here
 * is therefore scoped to end before such a call. One change list is shared by the queue and age
 * passes and delivered once at the end.
 */
#include "engine/eviction/maintenance.hpp"

#include <string>

#include "engine/base/folder_exclusions.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/local_time.hpp"
#include "engine/eviction/dehydrate_pass.hpp"
#include "engine/eviction/free_file.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "engine/staged/staged_files.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether the candidate may be freed automatically now.
Result<bool> age_candidate(EngineShared& engine, const store::ItemRow& row, Micros cutoff,
                           bool save_space) {
  // The row was read with its page, under an earlier lock, so its state and last use may be
  // outdated; free_file checks the file again before anything is removed.
  store::Tx tx = engine.db->lock();
  auto space = store::load_space(tx.connection(), row.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  // A space that is gone makes the file no candidate rather than failing the pass.
  if (!*space) return false;
  auto item = item_record(engine, tx.connection(), row, **space);
  if (!item) return std::unexpected(std::move(item.error()));
  return row.local_state == store::LocalState::Hydrated && row.kind == store::ItemKind::File &&
         item->effective_pin == store::Pin::OnlineOnly && save_space && row.last_used <= cutoff;
}

Result<void> age_pass(EngineShared& engine, events::ItemChangeList& changes,
                      const common::Shutdown& stop) {
  const auto settings = engine.policy.current();
  if (!settings->save_space) return {};
  // With dehydrate_days at 30 the cutoff is now minus 2,592,000,000,000 microseconds, and a file
  // last used exactly then still qualifies.
  const Micros cutoff = dehydrate_cutoff(engine_now_micros(engine), settings->dehydrate_days);
  // The cursor moves past the last id of each page, so files that were skipped or failed to free
  // are not read again and the loop ends. This needs pages ordered by ascending id.
  for (std::int64_t after = 0;;) {
    auto page = [&] {
      store::Tx tx = engine.db->lock();
      return store::dehydrate_candidates_page(tx.connection(), cutoff, after);
    }();
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->empty()) return {};
    for (const store::ItemRow& row : *page) {
      // A free cancelled during hashing is dropped like other failures below; this check then ends
      // the pass at the next candidate.
      if (stop.is_fired()) return fail(CoreError::cancelled());
      auto candidate = age_candidate(engine, row, cutoff, settings->save_space);
      if (!candidate) return std::unexpected(std::move(candidate.error()));
      if (!*candidate) continue;
      // A single free's failure leaves that file as it is.
      if (!free_file(engine, row.id, std::nullopt, true, changes, stop)) continue;
      {
        store::Tx tx = engine.db->lock();
        auto again = store::load_item(tx.connection(), row.id);
        if (!again) return std::unexpected(std::move(again.error()));
        if (!*again) return fail(CoreError::not_found("item " + std::to_string(row.id)));
      }
      // The block above has released its lock, which oldest_eviction_lease takes itself. A lease
      // on any item ends the pass, without an error.
      auto lease = oldest_eviction_lease(*engine.db);
      if (!lease) return std::unexpected(std::move(lease.error()));
      if (*lease) return {};
    }
    after = page->back().id;
  }
}

Result<void> maintenance_steps(EngineShared& engine, bool reload_flag,
                               events::ItemChangeList& changes, const common::Shutdown& stop) {
  auto applied = apply_folder_exclusions(engine, stop);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!*applied && !reload_flag) {
    if (auto queue = run_dehydrate_queue(engine, changes, stop); !queue) return queue;
  }
  if (auto aged = age_pass(engine, changes, stop); !aged) return aged;
  if (auto staged = maintain_staged_files(engine); !staged) return staged;
  return prune_chunk_cache(engine);
}

}  // namespace

Result<void> maintenance_task(EngineShared& engine, bool reload_flag,
                              const common::Shutdown& stop) {
  events::ItemChangeList changes;
  auto result = maintenance_steps(engine, reload_flag, changes, stop);
  deliver_job_changes(engine, changes);
  return result;
}

Result<void> prune_chunk_cache(EngineShared& engine) {
  auto pruned = engine.db->transaction(
      [&](store::Tx& tx) { return store::prune_local_chunks(tx.connection()); });
  if (!pruned) return std::unexpected(std::move(pruned.error()));
  // The lock is taken only once the prune transaction has ended; a failed prune skips the
  // truncation.
  store::Tx tx = engine.db->lock();
  return store::truncate_wal(tx);
}

}  // namespace zimbrel::core::engine
