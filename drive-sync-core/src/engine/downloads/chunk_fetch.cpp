/*
 * Fetches the chunks of a download, several at a time, and hands them over in manifest order.
 * ChunkStream spawns tasks on the runtime and keeps one oneshot receiver for each; a task races
 * fetch_chunk against the stream's cancellation. A fetch tries local data first and then the
 * server, and the tasks share one grant, whose lock lets a single task renew it for the others.
 */
#include "engine/downloads/chunk_fetch.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <stdexcept>
#include <utility>

#include "chunking/content_hash.hpp"
#include "engine/base/engine_seams.hpp"
#include "engine/downloads/download_manifest.hpp"
#include "engine/downloads/local_chunk_reuse.hpp"
#include "remote/chunk_requests.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "scheduler/chunk_permits.hpp"
#include "scheduler/throttle.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

bool grant_refused(const CoreError& error) {
  return error.server_code() == ErrorCode::ChunkGrantInvalid;
}

// The grant to send: the current one, renewed first when it has grown too old.
asio::awaitable<Result<std::string>> current_grant(const ChunkFetchInput& in) {
  // Held across the refresh: chunks that find the grant too old at the same time queue here, and
  // those after the first see the new fetched_at and send no refresh of their own.
  auto held = co_await in.grant->lock.acquire();
  if (engine_clock(*in.shared).now() - in.grant->fetched_at >= kGrantMaxAge) {
    auto refreshed = co_await refresh_chunk_grant(*in.shared, in.node_id, in.version_id, *in.grant);
    if (!refreshed) co_return fail(std::move(refreshed.error()));
  }
  co_return in.grant->grant;
}

// After a refusal of `used`: renews the grant unless another chunk has done so since.
asio::awaitable<Result<void>> renew_refused_grant(const ChunkFetchInput& in,
                                                  const std::string& used) {
  auto held = co_await in.grant->lock.acquire();
  // If several chunks are refused with the same grant, the first one in replaces it and the rest
  // see a different string and go straight to their retry.
  if (in.grant->grant != used) co_return Result<void>();
  co_return co_await refresh_chunk_grant(*in.shared, in.node_id, in.version_id, *in.grant);
}

// The chunk's body from the server with `grant`, resumed with Range after interruptions.
asio::awaitable<Result<ChunkPieces>> download_chunk(const ChunkFetchInput& in,
                                                    const wire::ChunkManifestEntry& entry,
                                                    const std::string& grant) {
  EngineShared& shared = *in.shared;
  ChunkPieces pieces;
  pieces.reserve(entry.size / kBudgetPermitBytes + 1);
  common::Blake3Hasher hasher;
  // Also the offset of the next request: a 1000-byte chunk cut off after 700 bytes is asked for
  // again from 700, while the hasher and the pieces carry on.
  std::uint64_t received = 0;
  int interruptions = 0;
  for (;;) {
    // Named first: the grant is copied into a temporary (see runtime/wait_list.hpp on GCC 12).
    auto request = remote::get_chunk(*shared.remote, entry.hash, grant, received);
    auto response = co_await std::move(request);
    // Only a broken body counts as an interruption; a failed request, a refused grant among them,
    // goes to fetch_chunk at once.
    if (!response) co_return fail(std::move(response.error()));
    for (;;) {
      auto piece = co_await response->read_some();
      if (!piece) {
        if (piece.error().kind() == CoreError::Kind::Cancelled) {
          co_return fail(std::move(piece.error()));
        }
        break;  // a read error: an interruption, unless every byte is here
      }
      if (piece->empty()) break;
      const std::uint64_t n = piece->size();
      in.handle->done.fetch_add(n);
      // Checked before the piece is kept: with 900 of 1000 bytes received, a piece of 200 fails
      // the chunk.
      if (received + n > entry.size) {
        co_return fail(CoreError::protocol("chunk body longer than its manifest entry"));
      }
      co_await scheduler::throttle(shared.scheduler->download_bucket, n);
      received += n;
      // Hashed before the move below, which gives the piece away.
      hasher.update(*piece);
      pieces.push_back(std::move(*piece));
    }
    // Every byte is here: a read error after the last one changes nothing the hash would not.
    if (received == entry.size) break;
    // Progress does not reset the count: with a limit of 3, the first three interruptions resume
    // and the fourth fails, however many bytes came between them.
    if (++interruptions > kChunkInterruptions) {
      co_return fail(CoreError::network("chunk download interrupted"));
    }
  }
  if (hasher.finish() != entry.hash) {
    co_return fail(CoreError::content_hash_mismatch(
        fmt::format("chunk {}", wire::content_hash_hex(entry.hash))));
  }
  co_return pieces;
}

// One chunk task: the chunk raced against the stream's cancellation; its result, if it has
// one, goes to the stream.
asio::awaitable<void> run_chunk_task(std::shared_ptr<const ChunkFetchInput> in,
                                     wire::ChunkManifestEntry entry, common::Shutdown cancel,
                                     common::OneshotSender<Result<ChunkPieces>> result) {
  auto work = fetch_chunk(std::move(in), entry);
  auto stop = cancel.wait();
  auto raced = common::select(std::move(work), std::move(stop));
  auto done = co_await std::move(raced);
  // When the cancellation wins, the sender is dropped unused, which the receiving side sees as no
  // result.
  if (done.index() == 0) result.send(std::move(std::get<0>(done)));
}

}  // namespace

std::shared_ptr<common::Semaphore> make_chunk_budget() {
  return std::make_shared<common::Semaphore>(kBudgetPermits);
}

asio::awaitable<Result<ChunkPieces>> fetch_chunk(std::shared_ptr<const ChunkFetchInput> in,
                                                 wire::ChunkManifestEntry entry) {
  EngineShared& shared = *in->shared;
  auto budget = co_await in->budget->acquire(budget_permits_for(entry.size));
  // Tested after the wait for the budget, since a pause may begin while the chunk is queued.
  if (shared.scheduler->paused.load() != 0) co_return fail(CoreError::cancelled());

  // The lambda holds its own shared pointer, so the input outlives the blocking job even if this
  // coroutine is destroyed first.
  auto reuse = common::spawn_blocking(
      [in, entry] { return reuse_local_chunks(*in->shared, in->partial, entry); });
  auto reused = co_await std::move(reuse);
  if (!reused) co_return fail(std::move(reused.error()));
  if (*reused) co_return std::move(**reused);

  auto permits = co_await scheduler::acquire_download(*shared.scheduler);
  bool renewed_after_refusal = false;
  for (;;) {
    auto grant = co_await current_grant(*in);
    if (!grant) co_return fail(std::move(grant.error()));
    {
      // The inner scope releases the mutex before the co_await below; a coroutine may resume on
      // another thread, and a mutex must be unlocked by the thread that locked it.
      std::lock_guard lock(in->handle->mu);
      in->handle->active = true;
    }
    auto body = co_await download_chunk(*in, entry, *grant);
    if (body) co_return std::move(*body);
    // A second refusal is returned like any other error, so a chunk renews at most once and the
    // loop ends after two rounds.
    if (!grant_refused(body.error()) || renewed_after_refusal) {
      co_return fail(std::move(body.error()));
    }
    renewed_after_refusal = true;
    auto renewed = co_await renew_refused_grant(*in, *grant);
    if (!renewed) co_return fail(std::move(renewed.error()));
  }
}

ChunkStream::ChunkStream(std::shared_ptr<const ChunkFetchInput> in,
                         std::vector<wire::ChunkManifestEntry> manifest)
    : in_(std::move(in)), manifest_(std::move(manifest)) {}

// Tasks own copies of the Shutdown and the input pointer, so they can wind down after the stream
// is gone.
ChunkStream::~ChunkStream() { cancel_.fire(); }

void ChunkStream::top_up() {
  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) throw std::logic_error("chunk stream used off a runtime worker thread");
  // Finished results not yet taken count too, so a slow consumer holds back new fetches. With 20
  // chunks and 8 tasks, the first call starts chunks 0 to 7, and chunk 8 starts once chunk 0 has
  // been taken.
  while (running_.size() < kChunkTasks && started_ < manifest_.size()) {
    auto [tx, rx] = common::make_oneshot<Result<ChunkPieces>>();
    // On the runtime itself, not on the caller's strand: chunks hash their bytes in parallel.
    runtime->spawn(run_chunk_task(in_, manifest_[started_], cancel_, std::move(tx)), "chunk fetch");
    running_.push_back(std::move(rx));
    ++started_;
  }
}

asio::awaitable<std::optional<Result<ChunkPieces>>> ChunkStream::next() {
  top_up();
  if (running_.empty()) co_return std::nullopt;
  // The front receiver belongs to the oldest chunk, so a later one that finishes early waits its
  // turn. It is popped only after the await, as it must stay alive until then.
  auto receive = running_.front().receive();
  auto got = co_await std::move(receive);
  running_.pop_front();
  // Refills the freed place now, so fetching goes on while the consumer works on this chunk.
  top_up();
  if (!got) co_return Result<ChunkPieces>(fail(CoreError::cancelled()));
  co_return std::move(*got);
}

}  // namespace zimbrel::core::engine
