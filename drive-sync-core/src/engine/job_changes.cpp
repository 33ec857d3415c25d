#include "engine/job_changes.hpp"

namespace zimbrel::core::engine {

void deliver_job_changes(api::EngineShared& shared, api::ItemChangeList& changes) {
  // Records dropped at the cap leave the client behind: only a full scan catches it up.
  if (changes.rescan || changes.overflow) {
    shared.rescan_requested.store(true);
  }
  const auto sink = shared.events->current();
  api::deliver_item_changes(changes, shared.connection_id, *sink);
}

}  // namespace zimbrel::core::engine
