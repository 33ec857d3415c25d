/*
 * Hands a job's collected changes to the event sink, after turning its rescan flag into an
 * engine-wide request.
 */
#include "engine/base/job_changes.hpp"

namespace zimbrel::core::engine {

void deliver_job_changes(EngineShared& shared, events::ItemChangeList& changes) {
  if (changes.rescan) {
    shared.rescan_requested.store(true);
  }
  const auto sink = shared.events->current();
  events::deliver_item_changes(changes, shared.connection_id, *sink);
}

void deliver_transfer_changes(EngineShared& shared, events::ItemChangeList& changes) {
  // Must come first, as the call below reads rescan.
  if (changes.overflow) changes.rescan = true;
  deliver_job_changes(shared, changes);
}

}  // namespace zimbrel::core::engine
