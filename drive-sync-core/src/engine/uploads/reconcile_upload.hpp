#pragma once

// Settling a content upload the server refused because it already holds a node in the item's
// place (CONFLICT on a commit, NAME_TAKEN on a create): the item takes that node when it holds
// the same content; otherwise the local content becomes a conflict copy and the item follows
// the server. The server's version is never overwritten, the local one never dropped.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "chunking/file_meta.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "wire/node_records.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// The refused upload and the node the server holds instead.
struct ServerNodeRefusal {
  wire::Node node;
  store::QueueUploadRow row;
  std::optional<store::StagedRow> staged;  // the staged edit the upload was made from
  wire::ContentHash content_hash{};        // of the uploaded content
  common::FileMeta hashed_from;            // the stat that content was hashed from
};

// One BEGIN IMMEDIATE transaction. The item gone: its row is deleted. Same content (the node's
// content_hash equal, no deleted_at): the item takes the node, its size, time, hash and version,
// and is finished as an upload the server already had (finish_local_upload, guarded by
// `hashed_from`). A newer staged edit than the uploaded one: nothing changes. Otherwise an
// EditEdit conflict copy keeps the local content first; then the item is forgotten when another
// item holds the node (its row deleted) or the node is deleted, else it becomes a placeholder of
// the node with its download asked for at once; the row is deleted under its key. The name of a
// staged copy to remove after the commit, if any. Records are delivered after the lock is
// released, after a rollback too. Blocking.
Result<std::optional<std::string>> reconcile_upload_job(EngineShared& shared,
                                                        const ServerNodeRefusal& refusal);

// The job on the blocking pool, then the staged copy it consumed removed: Done, or its error (a
// lost job is Cancelled).
boost::asio::awaitable<UploadOutcome> reconcile_with_server_node(
    std::shared_ptr<EngineShared> shared, ServerNodeRefusal refusal);

}  // namespace zimbrel::core::engine
