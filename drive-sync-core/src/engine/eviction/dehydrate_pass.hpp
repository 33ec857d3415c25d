// The passes that decide which files to free and re-read the eviction policy.
#pragma once

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "runtime/shutdown.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The queue pass: works off the due queue_dehydrate rows in item_id order, 256 at a time, each
// decided in its own transaction with the settings read again: deleted when it has nothing more
// to do, put off by 300 s while the item has pending work or local changes, freed (free_file
// with the row's generation) when it is a hydrated file still below an excluded folder. Rows
// wait while the applied folder generation is not the current one. Does nothing while any
// eviction lease exists and ends after a free that leaves one. A failed free other than a
// Database error only puts its row off. Database errors end the pass. A `stop` fired meanwhile
// ends it with Cancelled before the next row (or inside a free's hash). Blocking.
Result<void> run_dehydrate_queue(EngineShared& engine, events::ItemChangeList& changes,
                                 const common::Shutdown& stop);

// The run loop's job: the queue pass with a list of its own, delivered whatever the result.
Result<void> dehydrate_queue_task(EngineShared& engine, const common::Shutdown& stop);

// The settings-driven pass after a start or a Reload: replaces the engine's EvictionSettings and
// IgnorePatterns, runs apply_folder_exclusions and, when that had nothing to apply,
// re-evaluates every item's effective pin page by page (policy downloads requested in the
// page's transaction, pin_changed_item after its COMMIT). Frees nothing. A `stop` fired
// meanwhile ends it with Cancelled between pages or items; the rest waits for the next start or
// Reload. Blocking.
Result<void> reload_policy_pass(EngineShared& engine, const common::Shutdown& stop);

}  // namespace zimbrel::core::engine
