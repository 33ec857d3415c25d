#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "engine/base/engine_context.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "runtime/shutdown.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

// Content uploads of small files that run at once, beside the worker.
inline constexpr std::size_t kMaxSmallUploads = 4;

// Runs one row's job; the real one is run_upload_job.
using UploadJobRunner = std::function<boost::asio::awaitable<UploadOutcome>(
    EngineContext context, store::QueueUploadRow row)>;

// The upload worker, the third task of an engine. Takes the due queue_upload row with the lowest
// id that is not running (none while the scheduler is paused); a row that cannot start yet is
// not passed over for a later one. A content row of a file of at most chunk_min bytes runs in a
// task of its own, at most kMaxSmallUploads at once; every other row runs alone in the worker,
// only while no small job runs. Each outcome is written into its row (record_upload_outcome).
// With nothing to start it sleeps in wait_for_work until the next row of either queue falls due
// (10 ms to 60 s), a wake-up or the shutdown. `uploading` is set from the first job it starts
// until it goes idle. Ends at the shutdown (a running job is dropped at its next wait, its row
// untouched; a blocking step it began completes first), when the engine stops, or when an
// outcome stops the engine (revocation). Never fails.
boost::asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context);

// The same with the jobs run by `run_job` (a test seam).
boost::asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context,
                                               UploadJobRunner run_job);

// Whether `row` is a small content job: its item exists and has a known local_size of at most
// chunk_min, compared unsigned (a negative size is not small). A database error: not small.
// Takes the StateDb lock for one read.
bool small_upload(const EngineShared& shared, const store::QueueUploadRow& row);

}  // namespace zimbrel::core::engine
