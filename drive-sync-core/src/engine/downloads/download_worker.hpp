#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "engine/base/engine_context.hpp"
#include "engine/downloads/download_outcome.hpp"
#include "runtime/clock.hpp"
#include "runtime/shutdown.hpp"
#include "store/download_queue.hpp"

namespace zimbrel::core::engine {

// The download worker, the fourth task of an engine: takes due queue_download rows one at a time
// (by priority, then item id; while paused none on an adapter that works on paths, else only
// rows of staged content), runs download_item raced against the shutdown, and writes the outcome
// into the row under its gen. With nothing due it sleeps in wait_for_work until the next row of
// either queue falls due (idle_wait), a wake-up or the shutdown. `downloading` is set exactly
// while a job runs. Ends at the shutdown, when the engine stops, or when a failure stops the
// engine (report_engine_error); an ending worker leaves its current row as it was. Never fails.
boost::asio::awaitable<void> run_download_worker(EngineContext context, common::Shutdown shutdown);

// What the worker does after writing an outcome: go on, stop, or first rest (`refused`: the write
// failed, so the row is still due; the rest keeps a failing database from turning the worker into
// a loop of downloads, RefusedOutcomes).
struct AfterOutcome {
  bool stop = false;
  bool refused = false;
};

// Writes the job's outcome into `row` (Done: clears the offline state and the item's dehydrate
// delay; Defer: due again in 2 s, attempts kept; a failure: reported, then attempts + 1, the
// retry delay and the error's text, at most 512 bytes, as last_error). Takes the StateDb lock
// for one statement.
AfterOutcome apply_download_outcome(const EngineContext& context,
                                    const store::DownloadRequestRow& row,
                                    const DownloadOutcome& outcome);

}  // namespace zimbrel::core::engine
