// The CoreApi's item operations: hydrate_item and free_item.
#include "api/commands.hpp"
#include "api/core_api.hpp"
#include "api/revocation.hpp"
#include "engine/engine.hpp"
#include "engine/eviction/free_file.hpp"
#include "engine/eviction/lease_reconcile.hpp"
#include "events/item_change.hpp"
#include "runtime/clock.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/download_queue.hpp"
#include "store/eviction_checks.hpp"
#include "store/items.hpp"
#include "store/migrations.hpp"
#include "store/staged.hpp"
#include "values/generic_ops.hpp"

namespace zimbrel::core::api {
namespace {

// Schema version from which queue_dehydrate and eviction leases exist.
constexpr std::int64_t kDehydrateSchema = 5;

// The item, which must be a file.
Result<void> require_file(store::Connection& conn, std::int64_t item_id) {
  auto row = store::load_item(conn, item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(CoreError::not_found("item " + std::to_string(item_id)));
  if ((*row)->kind != store::ItemKind::File) {
    return fail(CoreError::invalid_input("only files can be hydrated"));
  }
  return {};
}

// A freeing of the item that is queued, or may be queued for a folder selection not yet
// applied, is called off for the current selection.
Result<void> cancel_pending_free(store::Connection& conn, std::int64_t item_id) {
  auto version = store::read_schema_version(conn);
  if (!version) return std::unexpected(version.error());
  if (*version < kDehydrateSchema) return {};
  auto generation = store::folder_generation(conn);
  if (!generation) return std::unexpected(generation.error());
  auto applied = store::folder_generation_applied(conn);
  if (!applied) return std::unexpected(applied.error());
  bool cancel = *applied != *generation;
  if (!cancel) {
    auto queued = store::dehydrate_row_state(conn, item_id);
    if (!queued) return std::unexpected(queued.error());
    cancel = queued->has_value();
  }
  if (!cancel) return {};
  return store::cancel_dehydrate(conn, item_id, *generation);
}

Result<void> queue_user_download(store::Connection& conn, std::int64_t item_id, Micros now) {
  if (auto used = store::set_item_last_used(conn, item_id, now); !used) return used;
  return store::request_download(conn, item_id, store::kUserPriority);
}

// A file already here has nothing to fetch. A request left for it would read, once the user
// deletes the file, as a version still to come, and bring the file back.
Result<void> queue_user_download_unless_here(store::Connection& conn, std::int64_t item_id,
                                             Micros now) {
  auto row = store::load_item(conn, item_id);
  if (!row) return std::unexpected(row.error());
  if (*row && (*row)->local_state == store::LocalState::Hydrated) {
    auto staged = store::load_staged(conn, item_id);
    if (!staged) return std::unexpected(staged.error());
    if (!*staged) return store::set_item_last_used(conn, item_id, now);
  }
  return queue_user_download(conn, item_id, now);
}

}  // namespace

Result<void> CoreApi::hydrate_item(const ConnectionId& id, std::int64_t item_id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  if (auto usable = require_not_revoked(**session); !usable) return usable;
  store::StateDb& db = *(*session)->db;
  auto checked = db.transaction([&](store::Tx& tx) -> Result<void> {
    if (auto file = require_file(tx.connection(), item_id); !file) return file;
    return cancel_pending_free(tx.connection(), item_id);
  });
  if (!checked) return checked;

  bool leased = false;
  {
    store::Tx tx = db.lock();
    auto open = store::has_open_eviction_lease(tx.connection(), item_id);
    if (!open) return std::unexpected(open.error());
    leased = *open;
  }
  const Micros now = clamp_micros(clock_->wall_micros());
  if (leased) {
    // Being freed right now: the download runs once the lease is settled.
    auto queued = db.transaction(
        [&](store::Tx& tx) { return queue_user_download(tx.connection(), item_id, now); });
    if (!queued) return queued;
    return fail(CoreError::file_in_use());
  }
  auto queued = db.transaction([&](store::Tx& tx) -> Result<void> {
    if (auto file = require_file(tx.connection(), item_id); !file) return file;
    return queue_user_download_unless_here(tx.connection(), item_id, now);
  });
  if (!queued) return queued;
  return send_command(**session, store::CommandKind::Hydrate, int_to_text(item_id));
}

Result<void> CoreApi::free_item(const ConnectionId& id, std::int64_t item_id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  if (auto usable = require_not_revoked(**session); !usable) return usable;
  const auto& engine = (*session)->engine;
  if (!engine) return fail(CoreError::not_engine_process());
  engine::EngineShared& shared = *engine->shared;
  // Every free runs in the process holding the engine: a lease none of its frees holds was left
  // by a free that died part way. Settled first, as the engine's tick settles them, so leftovers
  // never refuse the user's free; what cannot be settled leaves the free's own checks to answer.
  (void)engine::reconcile_leases(shared);
  events::ItemChangeList changes;
  // The user's free: no folder-selection generation, not the automatic age pass.
  auto freed = engine::free_file(shared, item_id, std::nullopt, false, changes, engine->shutdown);
  if (changes.rescan) shared.rescan_requested.store(true);
  // What the free changed before it failed has happened on disk: the client hears of it too.
  events::deliver_item_changes(changes, id, *events_->current());
  return freed;
}

}  // namespace zimbrel::core::api
