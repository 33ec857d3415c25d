#pragma once

#include "engine/engine_shared.hpp"
#include "events/item_change.hpp"

namespace zimbrel::core::engine {

// The end of every job that collected item changes, after success and failure alike: passes a
// requested rescan on to the engine, then delivers the records to the current sink. Call it with
// no lock held; the sink holder's lock is held only to copy the sink.
void deliver_job_changes(api::EngineShared& shared, api::ItemChangeList& changes);

// The same for the transfer jobs, whose overflowed list also requests a rescan: records dropped
// at the cap leave the client behind, and only a full scan catches it up.
void deliver_transfer_changes(api::EngineShared& shared, api::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
