#pragma once

// The content operation of the upload queue: the item's file (or its staged copy) is chunked,
// the chunks the server lacks are uploaded and the new content is committed under the row's
// key, with one more pass for the chunks a first commit names as missing. Its durable steps, and
// what a crash leaves after each, are listed at the top of content_upload.cpp.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "chunking/chunk_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

// How long a row waits while its item is being freed.
inline constexpr std::chrono::milliseconds kEvictionLeaseDelay{500};
// How long a row waits when its file went away under the job (a rename the watcher has seen):
// time for the scan to move the item, whose row then reads the file at its new place.
inline constexpr std::chrono::milliseconds kSourceMovedDelay{2000};

// Test seams, each called where the job may meet a change of the world.
struct ContentUploadSeams {
  // On the blocking pool, after the source's stat and before it is opened for chunking.
  std::function<void()> before_chunking;
  // On the blocking pool, once the source is read and before its last stat.
  std::function<void()> after_read;
  // On the blocking pool right after the source was chunked (or found unchanged), before
  // anything is sent or recorded.
  std::function<void()> after_chunking;
  // After the server accepted the commit: true skips the bookkeeping and ends the job as if the
  // process had stopped right there (Cancelled).
  std::function<bool()> lose_bookkeeping;
};

// The chunk parameters of uploads: the session's, with chunk_max at most what one chunk request
// may carry (a server may announce more for its own downloads).
common::ChunkFileParams upload_chunk_params(const EngineShared& shared);

// Operation 1, eviction-lease check included (an open lease: Defer 500 ms, nothing read; read
// under the same lock as the item's context). Nothing to upload (item, space or parent row gone, a
// folder, an adapter off paths without a staged edit, a source missing or reached only through a
// link): the item leaves Uploading, the row is deleted, Done. A parent without node: Defer 500 ms.
// The source is the staged copy when the item has a staged edit, else its file; it is read beneath
// the sync root, following no link. A Dirty item turns Uploading before the chunking. Content equal
// to the item's hash is finished locally (no request), guarded by the stat taken before the
// chunking. Otherwise a live transfer is journalled (its row removed however the job ends, unless
// the commit finished it), the request is noted on the row (key_for_commit: a key that carried
// another body takes a fresh one; a row queued again meanwhile: Defer 0), the missing chunks go
// up and the commit follows; a first
// VALIDATION_ERROR that names missing chunks starts one more pass under the same key. A
// VALIDATION_ERROR or a 4xx answer without a readable body also makes chunks_local forget the
// file's hashes, so the next attempt asks the server about all of them. Failures of the
// chunking, the chunk step and the commit set the item back to Dirty; so does a newer staged
// edit, which ends the job with FileChanged. A source that vanished from its path once the job
// read its stat, or was replaced there by another file, sets the item back to Dirty and Defers
// kSourceMovedDelay with the row kept: the scan settles the rename. A transfer the scan
// cancelled is Cancelled.
boost::asio::awaitable<UploadOutcome> run_content_upload(std::shared_ptr<EngineShared> shared,
                                                         store::QueueUploadRow row,
                                                         ContentUploadSeams seams = {});

}  // namespace zimbrel::core::engine
