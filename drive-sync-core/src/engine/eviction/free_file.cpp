// The free of one file, in durable steps (each a FULL-synchronous transaction):
//   1. The lease: the file is checked to be fully synced and a lease row committed. A crash
//      after this leaves an open lease; the reconciliation asks the adapter what became of it.
//   2. The checks, without the lock: the file on disk is the synced version, and the row has
//      not changed since the lease was taken. A failure deletes the lease (abandoning).
//   3. The disk change through the adapter, then apply_eviction_outcome records the answer and
//      commits the lease in one transaction, and finish_lease deletes it.
// A tick's lease reconciliation leaves the lease alone while the free runs (frees_under_way).
// The items row changes only in step 3's transaction, after the adapter said Evicted.
#include "engine/eviction/free_file.hpp"

#include <limits>
#include <string>

#include "chunking/hash_file.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/eviction/eviction_hooks.hpp"
#include "engine/eviction/eviction_outcome.hpp"
#include "files/beneath.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/download_queue.hpp"
#include "store/durable_transaction.hpp"
#include "store/eviction_checks.hpp"
#include "store/freed_modes.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;
using store::Pin;

CoreError not_freeable() {
  return CoreError::invalid_input("only fully synced files without pending work can be freed");
}

CoreError local_changes() { return CoreError::invalid_input("the file has local changes"); }

struct Leased {
  store::EvictionLease lease;
  store::ItemRow row;
};

// Phase 1, inside the durable transaction: the checks and the lease row.
Result<Leased> take_lease(EngineShared& engine, store::Connection& conn, std::int64_t id,
                          std::optional<std::int64_t> selection, bool automatic,
                          const std::string& operation) {
  auto open = store::has_open_eviction_lease(conn, id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (*open) return fail(CoreError::file_in_use());
  auto room = store::lease_room_left(conn);
  if (!room) return std::unexpected(std::move(room.error()));
  if (!*room) return fail(CoreError::file_in_use());
  auto row = store::load_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found("item " + std::to_string(id)));
  const store::ItemRow& r = **row;
  if (r.local_state != LocalState::Hydrated || r.kind != store::ItemKind::File || !r.node_id ||
      !r.version_id || !r.content_hash) {
    return fail(not_freeable());
  }
  auto pending = store::has_pending_work(conn, id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (*pending) return fail(not_freeable());
  auto space = store::load_space(conn, r.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return fail(space_not_found());
  auto item = item_record(engine, conn, r, **space);
  if (!item) return std::unexpected(std::move(item.error()));
  auto walked = store::item_path_and_pin(conn, id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  auto settings = policy::load_eviction_settings(conn);
  if (!settings) return std::unexpected(std::move(settings.error()));
  const Pin eff = policy::resolve_effective_pin(*settings, walked->pin, walked->path, true, r.size);
  item->effective_pin = eff;
  if (automatic) {
    const Micros cutoff = dehydrate_cutoff(engine_now_micros(engine), settings->dehydrate_days);
    if (!settings->save_space || eff != Pin::OnlineOnly || r.last_used > cutoff) {
      return fail(CoreError::file_in_use());
    }
  }
  if (selection) {
    auto fg = store::folder_generation(conn);
    if (!fg) return std::unexpected(std::move(fg.error()));
    auto state = store::dehydrate_row_state(conn, id);
    if (!state) return std::unexpected(std::move(state.error()));
    const bool selected =
        *fg == *selection && *state && (*state)->generation == *selection && !(*state)->cancelled;
    if (!selected || eff == Pin::AlwaysLocal ||
        !policy::under_excluded_folder(settings->folders, walked->path)) {
      return fail(CoreError::file_in_use());
    }
  }
  item->local_state = LocalState::Placeholder;
  auto generation = store::item_local_generation(conn, id);
  if (!generation) return std::unexpected(std::move(generation.error()));
  Leased out{.lease =
                 {
                     .item_id = id,
                     .operation = operation,
                     .local_generation = *generation,
                     .selection_generation = selection,
                     .last_used = r.last_used,
                     .committed = false,
                     .item_snapshot = std::move(*item),
                 },
             .row = r};
  if (auto inserted = store::insert_eviction_lease(conn, out.lease, engine_now_micros(engine));
      !inserted) {
    return std::unexpected(std::move(inserted.error()));
  }
  eviction_step(EvictionStep::BeforeLeaseCommit);
  return out;
}

// Phase 2's file check: the stat the file had, when it is still the synced version.
Result<LocalStat> check_file(const EngineShared& engine, const store::ItemRow& row,
                             const std::filesystem::path& full, const common::Shutdown& stop) {
  const auto s1 = files::stat_local_beneath(engine.sync_root, full);
  if (!s1 || !row.local_size || *row.local_size != static_cast<std::int64_t>(s1->size) ||
      !row.local_mtime || *row.local_mtime != s1->mtime ||
      store::stored_file_id(s1->file_id) != row.file_id) {
    return fail(local_changes());
  }
  auto file = files::open_file_beneath(engine.sync_root, full);
  if (!file) return std::unexpected(std::move(file.error()));
  // A large file takes long to hash: a stop must not wait for its end.
  auto hashed = common::hash_file(std::move(*file), [&stop] { return stop.is_fired(); });
  if (!hashed && stop.is_fired()) return fail(CoreError::cancelled());
  if (!hashed) return fail(CoreError::io(std::move(hashed.error())));
  if (hashed->hash != *row.content_hash || hashed->bytes != static_cast<std::uint64_t>(row.size)) {
    return fail(local_changes());
  }
  eviction_step(EvictionStep::Hashed);
  const auto s2 = files::stat_local_beneath(engine.sync_root, full);
  if (s2 != s1) return fail(local_changes());
  return *s1;
}

// Phase 2 and the disk change; an error here abandons the lease.
Result<local::EvictionOutcome> check_and_evict(EngineShared& engine, const Leased& leased,
                                               const common::Shutdown& stop) {
  const bool on_paths = engine.adapter->works_on_paths();
  std::filesystem::path full;
  std::optional<LocalStat> seen;
  if (on_paths) {
    auto path = store::relative_item_path(engine.sync_root, leased.lease.item_snapshot.path);
    if (!path) return std::unexpected(std::move(path.error()));
    full = std::move(*path);
    auto stat = check_file(engine, leased.row, full, stop);
    if (!stat) return std::unexpected(std::move(stat.error()));
    seen = *stat;
  }
  {
    store::Tx tx = engine.db->lock();
    auto generation = store::item_local_generation(tx.connection(), leased.lease.item_id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    auto pending = store::has_pending_work(tx.connection(), leased.lease.item_id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (*generation != leased.lease.local_generation || *pending) {
      return fail(CoreError::file_in_use());
    }
  }
  eviction_step(EvictionStep::Checked);
  eviction_step(EvictionStep::BeforeEvict);
  // The re-check above may have waited for the lock while a pull page held it; an edit saved
  // meanwhile would be replaced by the placeholder and lost.
  if (on_paths && files::stat_local_beneath(engine.sync_root, full) != seen) {
    return fail(local_changes());
  }
  // The placeholder is 000: the mode the user gave the file waits for its content to come back.
  if (on_paths) {
    auto st = files::lstat_beneath(engine.sync_root, full);
    if (st && (st->st_mode & 0777) != 0) {
      store::Tx tx = engine.db->lock();
      auto kept = store::record_freed_mode(tx.connection(), leased.lease.item_id, st->st_mode);
      if (!kept) return std::unexpected(std::move(kept.error()));
    }
  }
  return engine.adapter->evict_item(leased.lease.item_snapshot, leased.lease.operation);
}

}  // namespace

Micros dehydrate_cutoff(Micros now, std::uint32_t days) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  const std::int64_t span =
      days > static_cast<std::uint64_t>(kMax / kMicrosPerDay) ? kMax : days * kMicrosPerDay;
  if (now < 0 && span > now - kMin) return kMin;
  return now - span;
}

Result<void> free_file(EngineShared& engine, std::int64_t item_id,
                       std::optional<std::int64_t> selection, bool automatic,
                       events::ItemChangeList& changes, const common::Shutdown& stop) {
  // Known to be under way before its lease can be seen.
  const std::string operation = new_uuid_v7().to_string();
  const auto under_way = engine.frees_under_way.hold(operation);
  auto leased = [&] {
    store::Tx tx = engine.db->lock();
    return store::durable_transaction(tx.connection(), [&] {
      return take_lease(engine, tx.connection(), item_id, selection, automatic, operation);
    });
  }();
  if (!leased) return std::unexpected(std::move(leased.error()));
  eviction_step(EvictionStep::LeaseCommitted);

  auto outcome = check_and_evict(engine, *leased, stop);
  if (!outcome) {
    store::Tx tx = engine.db->lock();
    auto abandoned = store::durable_transaction(tx.connection(), [&]() -> Result<void> {
      auto gone = store::delete_eviction_lease(tx.connection(), leased->lease.operation);
      if (gone) eviction_step(EvictionStep::Abandoning);
      return gone;
    });
    if (!abandoned) return abandoned;
    return std::unexpected(std::move(outcome.error()));
  }
  eviction_step(EvictionStep::Evicted);
  return apply_eviction_outcome(engine, leased->lease, *outcome, changes);
}

}  // namespace zimbrel::core::engine
