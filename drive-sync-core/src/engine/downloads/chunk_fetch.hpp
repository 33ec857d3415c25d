#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "engine/base/chunk_grant.hpp"
#include "engine/base/chunk_pieces.hpp"
#include "engine/base/engine_shared.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/shutdown.hpp"
#include "store/activity_tracker.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// Chunk tasks of one download that exist at a time, finished ones not yet taken included.
inline constexpr std::size_t kChunkTasks = 8;
// Body interruptions one chunk survives by resuming with Range; the next one fails it.
inline constexpr int kChunkInterruptions = 3;

// What every chunk task of one download attempt shares. Held by shared pointer, so tasks that
// are still winding down after their stream was dropped keep it alive.
struct ChunkFetchInput {
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<ChunkGrant> grant;
  Uuid node_id;     // what a grant refresh asks for
  Uuid version_id;  // what it must find again
  // The previous attempt's file (relative to the sync root), read by the local reuse.
  std::optional<std::filesystem::path> partial;
  // The buffer budget of the download: kBudgetPermits permits of kBudgetPermitBytes.
  std::shared_ptr<common::Semaphore> budget;
  std::shared_ptr<store::TransferHandle> handle;
};

// The buffer budget of one download.
std::shared_ptr<common::Semaphore> make_chunk_budget();

// One chunk, verified against its manifest hash: from disk when reuse_local_chunks finds it
// (no network, no transfer slot), else from the server with the grant. Takes the chunk's budget
// permits first, then fails with Cancelled while the connection is paused; the download permit
// and pool slot are held only for the network part. Every body byte counts to the handle's
// `done` before it is checked; a body cut short is resumed with Range (pieces and hash kept) up
// to kChunkInterruptions times, then Network "chunk download interrupted"; a longer body is
// Protocol "chunk body longer than its manifest entry"; a wrong hash ContentHashMismatch "chunk
// {hash}". A grant at least kGrantMaxAge old is refreshed before the request; one refused with
// CHUNK_GRANT_INVALID is refreshed once per chunk, unless another chunk already did, and the
// chunk starts over. Must run on a Runtime.
boost::asio::awaitable<Result<ChunkPieces>> fetch_chunk(std::shared_ptr<const ChunkFetchInput> in,
                                                        wire::ChunkManifestEntry entry);

// The results of fetch_chunk over a manifest, strictly in manifest order, with at most
// kChunkTasks tasks at a time running ahead. Destroying the stream cancels every task it
// started. One consumer; created and used on a Runtime.
class ChunkStream {
 public:
  ChunkStream(std::shared_ptr<const ChunkFetchInput> in,
              std::vector<wire::ChunkManifestEntry> manifest);
  ~ChunkStream();
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;

  // The next chunk's result; none after the last entry. A task that ended without a result
  // (the runtime dropped it) gives Cancelled.
  boost::asio::awaitable<std::optional<Result<ChunkPieces>>> next();

 private:
  void top_up();

  const std::shared_ptr<const ChunkFetchInput> in_;
  const std::vector<wire::ChunkManifestEntry> manifest_;
  std::size_t started_ = 0;
  std::deque<common::OneshotReceiver<Result<ChunkPieces>>> running_;  // in manifest order
  common::Shutdown cancel_;
};

}  // namespace zimbrel::core::engine
