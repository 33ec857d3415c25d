#pragma once

// Putting a node this device deleted back on the server.

#include <boost/asio/awaitable.hpp>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// Restores the node (and the deleted folders above it) under a fresh key: the delete's key is
// its row's. The restore cannot rename, so a live node that took the name of one coming back
// (NAME_TAKEN, its details naming it) moves aside to the first free numbered name in its folder
// (2 to kLastFreeNameNumber, the whole name for a folder), and the restore is asked again; the
// pull brings both. A node gone for good is nothing to put back. A failed request, or a clash
// without details, is the error.
boost::asio::awaitable<Result<void>> restore_node(api::EngineShared& shared, const Uuid& node_id);

}  // namespace zimbrel::core::engine
