#pragma once

// The upload operations that carry no content: creating a folder on the server, moving or
// renaming a node, deleting a node. Each runs in the upload job's task and tells the worker what
// to do with its row; the requests carry the row's idempotency key, and every write of the row
// is guarded by it, so a row queued again meanwhile survives and runs again. Transactions run on
// the blocking pool.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "engine/base/engine_shared.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// How long a job waits for its parent folder to reach the server.
inline constexpr std::chrono::milliseconds kParentPendingDelay{500};

// Operation 2. Nothing to create (item gone, a file, or created already): row deleted, Done. A
// parent without a node id: Defer 500 ms. Created: finish_create_job, Done. NOT_FOUND (the
// parent is gone on the server): create_node_step. NAME_TAKEN: the local folder moves aside to a
// free numbered name and the creation is queued again under it, Defer 0; the existing node is
// never adopted. Other failures are the result.
boost::asio::awaitable<UploadOutcome> run_folder_creation(std::shared_ptr<EngineShared> shared,
                                                          store::QueueUploadRow row);

// Operation 3. Nothing to move (item gone or never created): row deleted, Done. A parent without
// a node id: Defer 500 ms. Moved: the activity journalled (Rename within one folder, else Move)
// and the row deleted, Done. NOT_FOUND or VALIDATION_ERROR: the server's state wins, row deleted,
// Done; the item keeps its node id and place. NAME_TAKEN: move_job_effects, Defer 0. Other
// failures are the result.
boost::asio::awaitable<UploadOutcome> run_move(std::shared_ptr<EngineShared> shared,
                                               store::QueueUploadRow row);

// Operation 4. No node id: row deleted, Done, nothing sent. A file's row whose base version the
// server has moved past to a version this device made (its own commit, answered after the file
// was deleted) deletes that version. One the server has moved past to another device's edit:
// nothing sent, the space's synced_once cleared (the next pull fetches it whole and brings that
// version) and the row deleted in one transaction, Done. A folder's row that knows its feed
// position (base_seq), deleted by this request over another device's change below it that came
// after that position: the folder is restored and the space's synced_once cleared with the row
// deleted, Done (the pull brings the folder back with that change). Deleted, or NOT_FOUND: row
// deleted, Done. READ_ONLY_SPACE: the space's synced_once cleared and the row deleted in one
// transaction, then that error is the result (for the job's frame). Other failures are the result.
boost::asio::awaitable<UploadOutcome> run_delete(std::shared_ptr<EngineShared> shared,
                                                 store::QueueUploadRow row);

// After a creation answered NOT_FOUND. A parent deleted on the server (in the trash or purged,
// its space still listed) is not restored, which would bring back everything deleted with it: in
// one transaction, while the row is current and its space writable, the parent's item (when one
// of the row's space holds the node) meets the delete as the pull would apply it
// (remove_remote_subtree, Deleted: what is as synced goes), then what it kept forgets its nodes
// (recreate_kept_subtree: its creation and those of what it holds are queued), Defer 0. A row no
// longer current: nothing changed, Defer 0. Otherwise (a parent not gone, no such item, a space
// not writable) the parent node is restored under a fresh key and the row's operation queued
// again (fresh key, attempts 0), Defer 0; a failing restore or look is the result.
boost::asio::awaitable<UploadOutcome> create_node_step(std::shared_ptr<EngineShared> shared,
                                                       store::QueueUploadRow row,
                                                       Uuid parent_node_id);

// The transaction after a folder creation: the node goes on its item (apply_created_node) and
// the row is deleted, journalled as Create while it was still current; for an item deleted
// meanwhile a delete of the new node is queued instead. Events are delivered after a commit.
// Blocking.
Result<void> finish_create_job(EngineShared& shared, const store::QueueUploadRow& row,
                               const wire::CreateNodeResponse& answer);

}  // namespace zimbrel::core::engine
