// The CoreApi's settings operations: exclusions, pause, mode and pins. Each writes the
// connection's database first and then tells the engine, wherever it runs.
#include "api/commands.hpp"
#include "api/core_api.hpp"
#include "api/exclusion_update.hpp"
#include "engine/base/item_record.hpp"
#include "engine/engine.hpp"
#include "policy/load_exclusions.hpp"
#include "scheduler/scheduler.hpp"
#include "store/items.hpp"
#include "store/queue_wake.hpp"
#include "store/settings.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::api {
namespace {

CoreError item_not_found(std::int64_t item_id) {
  return CoreError::not_found("item " + std::to_string(item_id));
}

// Folds an absent row into NotFound, so that callers need one check before they use the row. It
// reads over the caller's connection and so takes part in whatever lock or transaction the caller
// holds.
Result<store::ItemRow> existing_item(store::Connection& conn, std::int64_t item_id) {
  auto row = store::load_item(conn, item_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail(item_not_found(item_id));
  return std::move(**row);
}

// Lets the engine's adapter show the item's new pin at once; nothing when its space is gone.
Result<void> tell_adapter_pin(const engine::EngineShared& shared, std::int64_t item_id) {
  // Held until the function returns, the adapter call included, so the row, its space and the item
  // built from them come from one state of the database.
  store::Tx tx = shared.db->lock();
  auto row = existing_item(tx.connection(), item_id);
  if (!row) return std::unexpected(row.error());
  auto space = store::load_space(tx.connection(), row->space_id);
  if (!space) return std::unexpected(space.error());
  if (!*space) return {};
  auto item = engine::item_record(shared, tx.connection(), *row, **space);
  if (!item) return std::unexpected(item.error());
  // Passes the effective pin that item_record worked out, not the pin set_pin stored.
  return shared.adapter->pin_changed_item(*item, item->effective_pin);
}

}  // namespace

Result<policy::ExclusionSet> CoreApi::get_exclusions(const ConnectionId& id) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  store::Tx tx = (*session)->db->lock();
  return policy::load_exclusions(tx.connection());
}

Result<void> CoreApi::set_exclusions(const ConnectionId& id,
                                     const policy::ExclusionSet& set) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  auto stored = (*session)->db->transaction(
      [&](store::Tx& tx) { return store_exclusion_set(tx.connection(), set); });
  // A set that was not stored must not trigger a Reload.
  if (!stored) return stored;
  return send_command(**session, store::CommandKind::Reload);
}

Result<void> CoreApi::set_paused(const ConnectionId& id, bool paused) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  Session& s = **session;
  {
    // The inner block gives the lock back before anything below is told, since wake_queues and
    // send_command are handed the database or the session and not this `tx`.
    store::Tx tx = s.db->lock();
    // Exactly "1" means paused to read_side_status; any other text reads as not paused.
    auto written = store::set_setting(tx.connection(), "paused", paused ? "1" : "0");
    if (!written) return written;
  }
  // An engine elsewhere learns of the change from the stored setting and a Reload. An engine here
  // has its flag changed directly below.
  if (!s.engine) return send_command(s, store::CommandKind::Reload);
  scheduler::Scheduler& scheduler = *s.engine->shared->scheduler;
  if (paused) {
    // `paused` holds one bit per reason, so only this reason's bit is touched. Plain assignment
    // would wipe out a pause that has another cause.
    scheduler.paused.fetch_or(core::scheduler::kPausedBySetting);
  } else {
    // `~` works on a promoted int, hence the cast back to eight bits: for a bit of value 1 it
    // gives -2, and the cast makes that 0xFE. Transfers stay paused while another bit is left.
    scheduler.paused.fetch_and(static_cast<std::uint8_t>(~core::scheduler::kPausedBySetting));
    // Deferred transfers run at once on resume; without it they wait out their back-off.
    (void)store::wake_queues(*s.db);
    // Comes last: a worker woken before the bit is cleared and the deferred rows are released
    // could find nothing to do.
    engine::wake_workers(*s.engine->wake);
  }
  return {};
}

Result<void> CoreApi::set_mode(const ConnectionId& id, bool save_space) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  {
    store::Tx tx = (*session)->db->lock();
    auto written = store::set_setting(
        tx.connection(), "mode", mode_text(save_space ? SyncMode::SaveSpace : SyncMode::AllLocal));
    if (!written) return written;
  }
  return send_command(**session, store::CommandKind::Reload);
}

Result<void> CoreApi::set_pin(const ConnectionId& id, std::int64_t item_id, store::Pin pin) const {
  auto session = usable_session(id);
  if (!session) return std::unexpected(session.error());
  Session& s = **session;
  // The check and the write share one transaction, so the row cannot vanish between them, and an
  // unknown id gives NotFound with nothing written.
  auto written = s.db->transaction([&](store::Tx& tx) -> Result<void> {
    auto row = existing_item(tx.connection(), item_id);
    if (!row) return std::unexpected(row.error());
    return store::set_item_pin(tx.connection(), item_id, pin);
  });
  if (!written) return written;
  // Runs after the transaction, because tell_adapter_pin takes the lock itself and has to read the
  // pin just stored. An error from it is returned with the new pin already in the database.
  if (s.engine) {
    if (auto told = tell_adapter_pin(*s.engine->shared, item_id); !told) return told;
  }
  return send_command(s, store::CommandKind::Reload);
}

}  // namespace zimbrel::core::api
