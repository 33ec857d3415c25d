#pragma once

// Storing a node the server has just created (a folder, or a file's first commit) on the local
// item that asked for it.

#include <cstdint>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/upload_context.hpp"
#include "values/core_error.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// Gives the item the node's id. Another item that already holds the id (the pull placed the
// node meanwhile) loses its rows and is reported removed. When the item had no node id yet and
// the server put the node elsewhere (another parent than the parent's node, or another name
// after Unicode NFC), a move back to the local place is queued, with the node's place as the
// previous path when it is known locally. Reports the item changed. A missing item is left
// alone. Runs inside the caller's transaction under its lock; errors are the statements'.
Result<void> apply_created_node(const EngineShared& shared, store::Connection& conn,
                                std::int64_t item_id, const wire::Node& node,
                                events::ItemChangeList& changes);

// The same, then the item's upload context as load_upload_context would read it right after,
// made of the rows the step has read already.
Result<std::optional<store::UploadContext>> apply_created_node_in_context(
    const EngineShared& shared, store::Connection& conn, std::int64_t item_id,
    const wire::Node& node, events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
