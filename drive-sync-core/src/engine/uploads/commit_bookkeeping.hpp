#pragma once

// The local bookkeeping of a content upload the server has accepted (or already had): the item
// takes the node and version, its chunks are recorded, the transfer row is closed and the queue
// row deleted while its key is unchanged. Each job is one BEGIN IMMEDIATE transaction on the
// blocking pool; its item events are delivered after the lock is released, also after a
// rollback, and the staged copy the upload consumed is removed after the commit. A crash before
// the commit: the top of content_upload.cpp.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chunking/chunk_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/activity_tracker.hpp"
#include "store/connection.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// A create or commit the server answered with success.
struct UploadCommit {
  wire::Node node;  // the answer's node
  // The stat the committed content was chunked and hashed from.
  common::FileMeta file_meta;
  wire::ContentHash content_hash{};         // what was committed
  std::vector<common::ChunkRecord> chunks;  // the committed chunks, in file order
  std::optional<store::StagedRow> staged;   // the staged edit the upload was made from
  store::QueueUploadRow row;
  bool created = false;  // the item had no node id when the commit started
  // The upload's transfer, told when the commit has completed its row; may be null.
  std::shared_ptr<store::TransferHandle> transfer;
};

// The commit's transaction; the name of the staged copy to remove after it, if any. The item
// takes the node's id (a created node of an item deleted meanwhile is queued for deletion) and
// its size, time and version. A node whose content hash differs from the committed one (a key
// replayed with the answer to an earlier body) leaves the item Dirty with the node's hash and
// version and the content queued again. Otherwise, from the sync root: Hydrated with the
// chunks recorded and the row deleted only while a no-follow stat still shows file_meta's size
// and time, else Dirty and queued again; from a staged edit: see finish_staged_upload. Blocking.
Result<std::optional<std::string>> finish_upload_commit_job(EngineShared& shared,
                                                            const UploadCommit& commit);
// The job on the blocking pool, then the removal of the staged copy it consumed.
boost::asio::awaitable<Result<void>> finish_upload_commit(std::shared_ptr<EngineShared> shared,
                                                          UploadCommit commit);

// The local side of an upload whose content the server already has (the node, when known, is
// the server's). From the sync root: Hydrated with a fresh no-follow stat and the row deleted,
// only while that stat shows `hashed_from`'s size and time; else Dirty and queued again. From a
// staged edit: see finish_staged_upload. An item gone meanwhile only loses its row. The name of
// the consumed staged copy, if any. Runs inside the caller's transaction under its lock.
Result<std::optional<std::string>> finish_local_upload(
    const EngineShared& shared, store::Connection& conn, const store::QueueUploadRow& row,
    const std::optional<store::StagedRow>& staged, const std::optional<wire::Node>& node,
    const common::FileMeta& hashed_from, events::ItemChangeList& changes);

// The local side of an upload that needed no commit (the file's hash equals the item's):
// finish_local_upload without a node, in its own transaction. Blocking.
Result<std::optional<std::string>> finish_upload_without_commit_job(
    EngineShared& shared, const store::QueueUploadRow& row,
    const std::optional<store::StagedRow>& staged, const common::FileMeta& hashed_from);
// The job on the blocking pool, then the removal of the staged copy it consumed.
boost::asio::awaitable<Result<void>> finish_upload_without_commit(
    std::shared_ptr<EngineShared> shared, store::QueueUploadRow row,
    std::optional<store::StagedRow> staged, common::FileMeta hashed_from);

}  // namespace zimbrel::core::engine
