#pragma once

// The step of a content upload between chunking and the commit: ask the server which chunks of
// the file it lacks and upload exactly those.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chunking/chunk_file.hpp"
#include "engine/base/engine_shared.hpp"
#include "store/activity_tracker.hpp"
#include "values/core_error.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// At most this many chunk uploads of one call are in flight.
inline constexpr std::size_t kChunkUploadsInFlight = 4;

// What one call uploads. `file` must outlive the call.
struct ChunkUploadArgs {
  std::int64_t item_id = 0;
  std::filesystem::path path;  // the file's path relative to the sync root
  const common::ChunkedFile* file = nullptr;
  // Hashes to ask about even when chunks_local has them (what a commit found missing).
  std::vector<wire::ContentHash> recheck;
  // What select_hashes_to_check gave for `recheck`, when the caller has run it already (in the
  // blocking job that chunked the file); otherwise the step runs it first.
  std::optional<std::vector<wire::ContentHash>> selected;
  std::shared_ptr<store::TransferHandle> transfer;
};

// The hashes of `file` to ask the server about: each distinct one once, in file order, those in
// `recheck` always, the others unless chunks_local has them. Under the caller's lock; blocking.
Result<std::vector<wire::ContentHash>> select_hashes_to_check(
    store::Connection& conn, const common::ChunkedFile& file,
    std::span<const wire::ContentHash> recheck);
// The same under the StateDb lock.
Result<std::vector<wire::ContentHash>> select_hashes_to_check(
    EngineShared& shared, const common::ChunkedFile& file,
    std::span<const wire::ContentHash> recheck);

// Finds the file's chunks that the server lacks (each distinct hash once; chunks_local hits
// skipped unless rechecked; checks of at most 1000 hashes, one at a time) and uploads them, at
// most kChunkUploadsInFlight at once, each holding a connection permit and then a daemon-wide
// slot; the first failure ends the step and cancels the others. Reports every uploaded chunk to
// the transfer row and to the event sink; with nothing to send sets the row to the file's size.
// Errors: a cleared `live` or a paused connection is Cancelled, a changed file FileChanged
// (CHUNK_HASH_MISMATCH included), other failures as they come. Cancelling the call ends every
// request, permit, slot and open file before it returns. Runs on the engine's runtime.
boost::asio::awaitable<Result<void>> upload_missing_chunks(std::shared_ptr<EngineShared> shared,
                                                           ChunkUploadArgs args);

}  // namespace zimbrel::core::engine
