#include "engine/downloads/download_worker.hpp"

#include <algorithm>
#include <chrono>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_seams.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/queue_failure.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/base/wait_for_work.hpp"
#include "engine/downloads/download_job.hpp"
#include "engine/eviction/dehydrate_release.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "store/change_stamp.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

constexpr std::chrono::seconds kDeferDelay{2};

// The next row to run at `now`, or, with none, how long to sleep.
struct Choice {
  std::optional<store::DownloadRequestRow> row;
  std::chrono::microseconds idle{0};
};

// The earliest not_before after `now`, which the sleep with nothing due runs to. While uploads
// run the upload queue is left out: its due time needs a scan of every row (no index on
// not_before), which would hold the database lock after each upload, and the upload worker wakes
// this one after every outcome and again when it goes idle, so the sleep is read in full then.
Result<std::optional<Micros>> next_due(store::Connection& conn, bool uploading, Micros now) {
  return uploading ? store::next_download_due(conn, now) : store::next_transfer_due(conn, now);
}

// Which statements the worker's look runs, by what it holds in memory.
constexpr unsigned kStagedRows = 1;    // paused, off paths; neither bit: every row
constexpr unsigned kNoRow = 2;         // paused, on paths
constexpr unsigned kDownloadsDue = 4;  // uploads running: the sleep over the download queue alone

// The row and, without one, the sleep, under one lock; a query error counts as no row. With a
// wake-up already stored the sleep ends at once, whatever its length: the next due time, a scan
// of both queues, is not read then (the shortest sleep stands in, should the wake-up be gone).
// While the look kept from the last idle turn holds it reads nothing: a worker woken at every
// tick then costs no statement.
Choice choose_row(EngineShared& shared, const TransferWake& transfer_wake, Micros now,
                  KeptIdleLook& kept) {
  const common::WakeSignal& wake = transfer_wake.download_wake;
  const bool uploading = transfer_wake.uploading.load(std::memory_order_acquire);
  unsigned how = uploading ? kDownloadsDue : 0u;
  if (shared.scheduler->paused.load() != 0) {
    how |= shared.adapter->works_on_paths() ? kNoRow : kStagedRows;
  }
  // While uploads run the look reads queue_download alone, unless the staged rows are asked for:
  // then the bookkeeping of each upload leaves it fresh. The wake-up after each upload outcome is
  // told so without the lock, which that bookkeeping holds much of the time.
  const bool downloads_alone = (how & kDownloadsDue) != 0 && (how & kStagedRows) == 0;
  if (downloads_alone) {
    if (auto stamp = store::published_download_queue_stamp(*shared.db)) {
      if (auto wait = kept.wait(*stamp, how, now)) return {.idle = *wait};
    }
  }
  auto tx = shared.db->lock();
  store::Connection& conn = tx.connection();
  auto stamp =
      downloads_alone ? store::latest_download_queue_stamp(conn) : store::latest_change_stamp(conn);
  if (stamp) {
    if (auto wait = kept.wait(*stamp, how, now)) return {.idle = *wait};
  }
  Result<std::optional<store::DownloadRequestRow>> row;
  if ((how & kStagedRows) != 0) {
    row = store::next_staged_download_row(conn, now);
  } else if ((how & kNoRow) == 0) {
    row = store::next_download_row(conn, now);
  }
  if (row && *row) return {.row = std::move(*row)};
  if (wake.has_stored()) return {.idle = kShortestIdleWait};
  auto due = next_due(conn, uploading, now);
  if (!due) return {.idle = idle_wait(now, std::nullopt)};  // the longest
  if (stamp && row) kept.keep(*stamp, {.read_at = now, .next_due = *due, .how = how});
  return {.idle = idle_wait(now, *due)};
}

}  // namespace

AfterOutcome apply_download_outcome(const EngineContext& context,
                                    const store::DownloadRequestRow& row,
                                    const DownloadOutcome& outcome) {
  EngineShared& shared = *context.shared;
  if (std::holds_alternative<DownloadDone>(outcome)) {
    transfer_done(*context.wake, row.item_id, row.attempts);
    clear_dehydrate_delay(context, row.item_id);
    return {};
  }
  if (std::holds_alternative<DownloadDefer>(outcome)) {
    const Micros due =
        micros_after(engine_now_micros(shared), std::chrono::microseconds(kDeferDelay).count());
    auto tx = shared.db->lock();
    if (store::defer_download_row(tx.connection(), row.item_id, row.gen, due)) return {};
    return {.refused = true};
  }
  const CoreError& error = std::get<CoreError>(outcome);
  if (report_engine_error(context, error, row.item_id)) return {.stop = true};
  const bool written = record_queue_failure(
      shared, error, row.attempts,
      [&](store::Connection& conn, Micros not_before, std::string_view last_error) {
        return store::record_download_failure(conn, row.item_id, row.gen, not_before, last_error);
      });
  return {.refused = !written};
}

asio::awaitable<void> run_download_worker(EngineContext context, common::Shutdown shutdown) {
  EngineShared& shared = *context.shared;
  TransferWake& wake = *context.wake;
  KeptIdleLook kept;
  RefusedOutcomes refusals;
  while (!shutdown.is_fired() && !wake.stopped.load(std::memory_order_acquire)) {
    const Micros now = engine_now_micros(shared);
    const Choice choice = choose_row(shared, wake, now, kept);
    const auto& row = choice.row;
    if (!row) {
      wake.downloading.store(false, std::memory_order_release);
      auto idle = wait_for_work(shared, choice.idle, wake.download_wake, shutdown);
      if (co_await std::move(idle) == WorkWait::Shutdown) break;
      continue;
    }
    // Nothing lands in a root swapped for another folder; the run loop wakes the worker when
    // the root is back.
    if (root_refusal(shared)) {
      wake.downloading.store(false, std::memory_order_release);
      auto idle = wait_for_work(shared, kLongestIdleWait, wake.download_wake, shutdown);
      if (co_await std::move(idle) == WorkWait::Shutdown) break;
      continue;
    }
    wake.downloading.store(true, std::memory_order_release);
    auto job = download_item(context, *row);
    auto stop = shutdown.wait();
    const std::size_t first = engine_random(shared).next_u64().value_or(0) % 2;
    auto raced = common::select_from(first, std::move(job), std::move(stop));
    auto ended = co_await std::move(raced);
    wake.downloading.store(false, std::memory_order_release);
    if (ended.index() == 1) break;  // the row stays as it was
    const AfterOutcome after = apply_download_outcome(context, *row, std::get<0>(ended));
    if (after.stop) break;
    if (!after.refused) {
      refusals.recorded();
      continue;
    }
    auto rested = rest_after_refusal(shared, refusals.refused(shared), shutdown);
    if (co_await std::move(rested) == WorkWait::Shutdown) break;
  }
  wake.downloading.store(false, std::memory_order_release);
}

}  // namespace zimbrel::core::engine
