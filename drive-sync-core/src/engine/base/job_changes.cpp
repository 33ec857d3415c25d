#include "engine/base/job_changes.hpp"

namespace zimbrel::core::engine {

void deliver_job_changes(EngineShared& shared, api::ItemChangeList& changes) {
  if (changes.rescan) {
    shared.rescan_requested.store(true);
  }
  const auto sink = shared.events->current();
  api::deliver_item_changes(changes, shared.connection_id, *sink);
}

void deliver_transfer_changes(EngineShared& shared, api::ItemChangeList& changes) {
  if (changes.overflow) changes.rescan = true;
  deliver_job_changes(shared, changes);
}

}  // namespace zimbrel::core::engine
