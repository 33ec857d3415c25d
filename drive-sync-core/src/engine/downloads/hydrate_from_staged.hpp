#pragma once

#include "engine/base/engine_shared.hpp"
#include "store/download_queue.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// For an adapter that does not work on paths, a user's request (priority 0) first looks at
// local content: true when that settles it, false when the normal download must follow. In one
// BEGIN IMMEDIATE transaction: a request renewed or deleted meanwhile is settled; an open
// eviction lease is FileInUse; a vanished item deletes the request. An item with a staged edit,
// local changes or a queued content upload goes to staged_handoff after the transaction (its
// changes delivered, its rescan passed on); when that installed the staged content the request
// is deleted. Otherwise a Hydrated item becomes a Placeholder without chunk rows, and the
// download follows. Blocking: runs on the blocking pool.
Result<bool> hydrate_from_staged(EngineShared& shared, const store::DownloadRequestRow& row);

}  // namespace zimbrel::core::engine
