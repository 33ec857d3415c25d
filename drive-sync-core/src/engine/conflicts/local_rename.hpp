#pragma once

// The answer to a name the server refuses as taken: the local item moves aside to the first free
// numbered name in its folder, and its operation is queued again under that name.

#include "engine/base/engine_shared.hpp"
#include "engine/conflicts/free_numbered_name.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// For a move answered NAME_TAKEN: the item takes the first free numbered name (2 to 1000) in its
// parent, on disk (through the adapter, never over an existing entry) and in items, and the move
// is queued again with a fresh key, keeping its previous path. A name is taken by a sibling row
// ignoring case or by any entry on disk, a link included. An item gone meanwhile only loses the
// row. A row without a node id is Protocol "move job has no node id" and no free name
// InvalidInput "no free name found", both before anything changes. Runs inside the caller's
// transaction; a rename done on disk stays when the caller rolls back.
Result<void> apply_move_locally(const EngineShared& shared, store::Connection& conn,
                                const store::QueueUploadRow& row, events::ItemChangeList& changes);

// For a folder creation answered NAME_TAKEN: the same rename, and the creation is queued again
// (with a fresh key) under the new name. Runs inside the caller's transaction.
Result<void> rename_for_creation(const EngineShared& shared, store::Connection& conn,
                                 const store::QueueUploadRow& row, events::ItemChangeList& changes);

// apply_move_locally, or rename_for_creation for a folder-creation row, in one BEGIN IMMEDIATE
// transaction; its item events are delivered after a commit. Blocking.
Result<void> move_job_effects(EngineShared& shared, const store::QueueUploadRow& row);

}  // namespace zimbrel::core::engine
