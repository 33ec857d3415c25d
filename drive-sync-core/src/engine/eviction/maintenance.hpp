// The periodic housekeeping of one connection.
#pragma once

#include "engine/base/engine_shared.hpp"
#include "runtime/shutdown.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// In order, the first error ending it: apply_folder_exclusions; the dehydrate queue pass unless
// that took up a generation or `reload_flag` is set (a Reload pass just ran); in save-space mode
// the age pass (hydrated files with an OnlineOnly effective pin not used for dehydrate_days
// days are freed, single failures dropped; it stops when a lease is left); the staged-file
// maintenance; prune_chunk_cache. The item changes are delivered whatever happened. A `stop`
// fired meanwhile ends it with Cancelled between files. Blocking.
Result<void> maintenance_task(EngineShared& engine, bool reload_flag, const common::Shutdown& stop);

// Bounds the local chunk index in one transaction, then truncates the write-ahead log.
Result<void> prune_chunk_cache(EngineShared& engine);

}  // namespace zimbrel::core::engine
