#pragma once

#include <type_traits>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::engine {

// The end of every job that collected item changes, after success and failure alike: passes a
// requested rescan on to the engine, then delivers the records to the current sink. Call it with
// no lock held; the sink holder's lock is held only to copy the sink.
void deliver_job_changes(EngineShared& shared, events::ItemChangeList& changes);

// The same for the transfer jobs, whose overflowed list also requests a rescan: records dropped
// at the cap leave the client behind, and only a full scan catches it up.
void deliver_transfer_changes(EngineShared& shared, events::ItemChangeList& changes);

// One transfer transaction: takes the StateDb lock, runs `steps(conn, changes)` between BEGIN
// IMMEDIATE and COMMIT (ROLLBACK when it fails), releases the lock and delivers the records
// collected so far, after a rollback too. Its result is that of `steps`. Blocking.
template <typename F>
std::invoke_result_t<F&, store::Connection&, events::ItemChangeList&> transfer_transaction(
    EngineShared& shared, F&& steps) {
  events::ItemChangeList changes;
  std::invoke_result_t<F&, store::Connection&, events::ItemChangeList&> result;
  {
    store::Tx tx = shared.db->lock();
    result = tx.immediate_transaction([&] { return steps(tx.connection(), changes); });
  }
  deliver_transfer_changes(shared, changes);
  return result;
}

}  // namespace zimbrel::core::engine
