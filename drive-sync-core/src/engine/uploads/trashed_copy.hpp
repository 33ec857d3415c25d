#pragma once

// A file version that only the server's trash still holds, put back live as a new file beside the
// node that took its name, when the trashed node itself cannot come back under that name.

#include <boost/asio/awaitable.hpp>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// Creates a file in the trashed node's folder under its first free numbered name ("a (2).txt",
// N = 2 to 1000, asked of the server), with the node's current version: its manifest names chunks
// the server already holds, so nothing is uploaded. The trashed node stays as it is. Whether a
// copy was made: false when there is nothing to copy (the node is purged, a folder, or without a
// version or manifest) or its folder is gone too. Errors: the requests', InvalidInput "no free
// name found". Each creation carries a fresh key: a lost answer retried makes a second copy, never
// none. The caller's engine outlives the call.
boost::asio::awaitable<Result<bool>> copy_trashed_version(api::EngineShared& shared,
                                                          const Uuid& node_id);

}  // namespace zimbrel::core::engine
