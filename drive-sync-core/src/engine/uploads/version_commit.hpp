#pragma once

// The last network step of a content upload: the chunked content becomes a new version of the
// item's node, or a new node when the item has none, under the row's idempotency key; then the
// answer is settled locally, a refusal the engine can settle included. A crash between the two:
// the top of content_upload.cpp.

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "chunking/chunk_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/activity_tracker.hpp"
#include "store/item.hpp"
#include "store/staged.hpp"
#include "store/state_db.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// What one commit attempt sends, as the upload job hands it over.
struct CommitInput {
  store::QueueUploadRow row;
  store::ItemRow item;  // as the job loaded it: its node id decides create or commit
  common::ChunkedFile file;
  Micros modified_at = 0;  // the file's time, or the staged edit's
  std::optional<store::StagedRow> staged;
  Uuid parent_node_id;
  std::shared_ptr<store::TransferHandle> transfer;  // the upload's, or null
  // Test seam: true once the server accepted skips the bookkeeping (Cancelled).
  std::function<bool()> lose_bookkeeping;
};

// POST /nodes (no base version) for an item without node, else POST /nodes/{id}/commit against
// the staged edit's base version, else the item's version, else null; modified_at clamped; the
// row's key on every attempt. Success: finish_upload_commit, Done. NOT_FOUND: a commit forgets
// the node (forget_deleted_node, Defer 0), a create restores its parent (create_node_step).
// CONFLICT: reconciliation with its current_node (both details members required, else
// Protocol naming the missing one and nothing changes). NAME_TAKEN: a create reconciles with
// its existing_node, a commit keeps a conflict copy (Done). Before a reconciliation, a node
// holding other content than this upload's but content the row has sent before (its
// bookkeeping lost) becomes the item's base instead (adopt_own_commit, Defer 0). Every other
// failure, VALIDATION_ERROR included, is the outcome unchanged; a lost blocking job is Cancelled.
boost::asio::awaitable<UploadOutcome> commit_upload(std::shared_ptr<EngineShared> shared,
                                                    CommitInput input);

// The node of `item` is gone on the server: in one transaction the item forgets every server
// value (no node, size and time 0, no hash, no version) but keeps its place and name, turns
// Dirty, and its content upload is queued again with a fresh key, due at once, so the next run
// creates a node. Takes the StateDb lock; blocking.
Result<void> forget_deleted_node(store::StateDb& db, const store::ItemRow& item,
                                 const Uuid& space_id);

}  // namespace zimbrel::core::engine
