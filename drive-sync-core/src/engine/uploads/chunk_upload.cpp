/*
 * Sends the chunks of one file that the server lacks, several at a time. upload_missing_chunks
 * settles which hashes to check, asks the server in batches, has plan_chunk_uploads turn the
 * answer into a list and starts lanes that draw from it through a shared UploadRun. Each lane
 * sends a chunk with upload_chunk, adds it to the totals and reports progress before it takes the
 * next. The transfer's live flag is read before each batch and after each progress write, so a
 * cancelled transfer ends with Cancelled.
 */
#include "engine/uploads/chunk_upload.hpp"

#include <algorithm>

#include "engine/uploads/chunk_body.hpp"
#include "engine/uploads/chunk_plan.hpp"
#include "remote/chunk_requests.hpp"
#include "runtime/join_all.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/chunk_permits.hpp"
#include "store/local_chunks.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// The uploads of one call, shared by its lanes. The lanes run on one strand, so the cursor and
// the counters need no lock.
struct UploadRun {
  std::shared_ptr<EngineShared> shared;
  ChunkUploadArgs args;
  ChunkUploadPlan plan;
  std::size_t next = 0;  // the next entry of plan.uploads to start
  // Bytes sent so far, reported in events against plan.to_send, while the transfer row counts
  // plan.accounted against the file size. For chunks A, B, A of 10 bytes with only A missing,
  // sending A brings this to 10 of 10 and the row from 10 to 30 of 30.
  std::uint64_t sent = 0;
};

// The transfer row's progress; a transfer cancelled meanwhile is Cancelled (the write itself
// leaves a dead handle alone).
Result<void> write_progress(store::TransferHandle& transfer, std::uint64_t done,
                            std::uint64_t total) {
  if (auto wrote = store::update_transfer_progress(transfer, done, total); !wrote) return wrote;
  if (!transfer.live.load()) return fail(CoreError::cancelled());
  return {};
}

asio::awaitable<Result<void>> upload_chunk(UploadRun& run, const wire::ContentHash& hash,
                                           const PendingChunk& chunk) {
  EngineShared& shared = *run.shared;
  auto acquiring = scheduler::acquire_upload(*shared.scheduler);
  // Kept in a local until the coroutine ends, so the permits span the whole PUT.
  scheduler::ChunkPermits permits = co_await std::move(acquiring);
  // Checked after the wait, as a pause may have begun while this lane was queued for its permits.
  if (shared.scheduler->paused.load() != 0) co_return fail(CoreError::cancelled());
  {
    // Set only once permits are held, so waiting for them does not mark the transfer active. The
    // block releases the mutex before the next co_await.
    std::lock_guard lock(run.args.transfer->mu);
    run.args.transfer->active = true;
  }
  // The file id ties the body to the file that was chunked; another file now at the path fails the
  // read instead of being sent under the old hash.
  auto feeder = chunk_body_feeder(shared.scheduler, run.args.transfer,
                                  {.root = shared.sync_root,
                                   .path = run.args.path,
                                   .offset = chunk.offset,
                                   .len = chunk.len,
                                   .file_id = run.args.file->meta.file_id});
  auto putting = remote::put_chunk(*shared.remote, hash, chunk.len, std::move(feeder));
  auto put = co_await std::move(putting);
  if (!put && put.error().server_code() == ErrorCode::ChunkHashMismatch) {
    co_return fail(CoreError::file_changed());  // the bytes read no longer match the hash
  }
  co_return put;
}

// Takes entries until none is left; the lanes together keep at most their number in flight.
asio::awaitable<Result<void>> lane(std::shared_ptr<UploadRun> run) {
  EngineShared& shared = *run->shared;
  while (run->next < run->plan.uploads.size()) {
    // The cursor moves on before the first co_await, so no other lane can take the same entry. The
    // references stay valid because plan.uploads is not changed once the lanes run.
    const auto& [hash, chunk] = run->plan.uploads[run->next++];
    auto uploading = upload_chunk(*run, hash, chunk);
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return uploaded;
    // Adds `covered`, not `len`: one upload settles every chunk of the file with this hash.
    run->plan.accounted += chunk.covered;
    run->sent += chunk.len;
    auto wrote =
        write_progress(*run->args.transfer, run->plan.accounted, run->args.file->meta.size);
    // A transfer cancelled during the upload ends the lane here, before an event is sent.
    if (!wrote) co_return wrote;
    const auto sink = shared.events->current();
    sink->transfer_progress(shared.connection_id, {.item_id = run->args.item_id,
                                                   .done = run->sent,
                                                   .total = run->plan.to_send,
                                                   .direction = 0});
  }
  co_return Result<void>();
}

}  // namespace

Result<std::vector<wire::ContentHash>> select_hashes_to_check(
    store::Connection& conn, const common::ChunkedFile& file,
    std::span<const wire::ContentHash> recheck) {
  return hashes_to_check(file.chunks, recheck, [&](const wire::ContentHash& hash) {
    return store::chunk_known_locally(conn, hash);
  });
}

Result<std::vector<wire::ContentHash>> select_hashes_to_check(
    EngineShared& shared, const common::ChunkedFile& file,
    std::span<const wire::ContentHash> recheck) {
  // The database lock is held for the whole pass over the chunks, which is why
  // upload_missing_chunks runs this on the blocking pool.
  store::Tx tx = shared.db->lock();
  return select_hashes_to_check(tx.connection(), file, recheck);
}

asio::awaitable<Result<void>> upload_missing_chunks(std::shared_ptr<EngineShared> shared,
                                                    ChunkUploadArgs args) {
  const common::ChunkedFile& file = *args.file;
  store::TransferHandle& transfer = *args.transfer;

  Result<std::vector<wire::ContentHash>> to_check;
  // A selection made by the caller is used as it is, without looking at args.recheck.
  if (args.selected) {
    to_check = std::move(*args.selected);
  } else {
    auto selecting =
        common::spawn_blocking([&] { return select_hashes_to_check(*shared, file, args.recheck); });
    to_check = co_await std::move(selecting);
  }
  if (!to_check) co_return fail(std::move(to_check.error()));

  std::vector<wire::ContentHash> missing;
  // Twice the limit plus one hashes take three requests, the last with a single hash. An empty
  // list sends none and leaves `missing` empty.
  for (std::size_t at = 0; at < to_check->size(); at += remote::kMaxCheckHashes) {
    if (!transfer.live.load()) co_return fail(CoreError::cancelled());
    const std::size_t end = std::min(to_check->size(), at + remote::kMaxCheckHashes);
    std::vector<wire::ContentHash> batch(to_check->begin() + static_cast<std::ptrdiff_t>(at),
                                         to_check->begin() + static_cast<std::ptrdiff_t>(end));
    auto checking = remote::check_chunks(*shared->remote, std::move(batch));
    auto answer = co_await std::move(checking);
    if (!answer) co_return fail(std::move(answer.error()));
    missing.insert(missing.end(), answer->begin(), answer->end());
  }

  auto run = std::make_shared<UploadRun>();
  run->plan = plan_chunk_uploads(file.chunks, missing, file.meta.size);
  // Nothing to send: the whole file is on the server already.
  if (run->plan.uploads.empty()) co_return write_progress(transfer, file.meta.size, file.meta.size);

  run->shared = std::move(shared);
  run->args = std::move(args);
  std::vector<asio::awaitable<Result<void>>> lanes;
  // With fewer uploads than kChunkUploadsInFlight, one lane per upload is enough.
  const std::size_t count = std::min(kChunkUploadsInFlight, run->plan.uploads.size());
  for (std::size_t i = 0; i < count; ++i) lanes.push_back(lane(run));
  auto joining = common::join_all_or_first_failure(std::move(lanes));
  co_return co_await std::move(joining);
}

}  // namespace zimbrel::core::engine
