#pragma once

// What only the server's trash still holds of another device's work, put back live as new nodes
// beside the node that took its name, when the trashed node itself cannot come back under it.
// The manifests name chunks the server already holds, so nothing is uploaded; the trashed nodes
// stay as they are. Each creation carries a key made of the row's key (`row_key`, kept across the
// row's retries), the trashed node and the number tried: a retry after a lost answer or a failure
// part way meets the copies already made instead of making second ones. The caller's engine
// outlives the calls.

#include <boost/asio/awaitable.hpp>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// Creates a file in the trashed node's folder under its first free numbered name ("a (2).txt",
// N = 2 to 1000, asked of the server), with the node's current version. Whether a copy was made:
// false when there is nothing to copy (the node is purged, a folder, or without a version or
// manifest) or its folder is gone too. Errors: the requests', InvalidInput "no free name found".
boost::asio::awaitable<Result<bool>> copy_trashed_version(EngineShared& shared, const Uuid& node_id,
                                                          const Uuid& row_key);

// Creates a folder beside the trashed `folder` under its first free numbered name, and in it the
// nodes of `changed` (nodes below `folder`) at their places, with the folders between: a file
// with its current version, a folder empty. A node no longer below it, purged, or deleted apart
// from it (at another time) is left out. Whether all was brought back: false when `folder` is
// purged or its own folder is gone too, or a node stays only in the trash (too deep, without a
// version, or its name met twice). Errors: the requests', InvalidInput "no free name found".
boost::asio::awaitable<Result<bool>> copy_trashed_changes(EngineShared& shared, const Uuid& folder,
                                                          const std::vector<Uuid>& changed,
                                                          const Uuid& row_key);

}  // namespace zimbrel::core::engine
