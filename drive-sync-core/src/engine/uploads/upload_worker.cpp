#include "engine/uploads/upload_worker.hpp"

#include <boost/asio/this_coro.hpp>
#include <optional>
#include <variant>

#include "engine/base/engine_seams.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/base/wait_for_work.hpp"
#include "engine/uploads/upload_job.hpp"
#include "engine/uploads/upload_job_set.hpp"
#include "runtime/random.hpp"
#include "runtime/select.hpp"
#include "store/change_stamp.hpp"
#include "store/download_queue.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// A row that may start, and whether it runs as a small job.
struct Chosen {
  store::QueueUploadRow row;
  bool small = false;
};

// Whether the row is a small content job, read under the caller's lock.
bool small_upload_locked(const EngineShared& shared, store::Connection& conn,
                         const store::QueueUploadRow& row) {
  if (row.op != store::UploadOp::Content) return false;
  auto item = store::load_item(conn, row.item_id);
  if (!item || !*item || !(*item)->local_size) return false;
  const std::int64_t size = *(*item)->local_size;
  return size >= 0 && static_cast<std::uint64_t>(size) <= shared.chunk_min;
}

// The next row to start at `now`, skipping those in `jobs`, with its item's size read under the
// same lock; a query error counts as none.
std::optional<Chosen> choose_row(const EngineShared& shared, Micros now, const UploadJobSet& jobs) {
  store::Tx tx = shared.db->lock();
  std::optional<Chosen> chosen;
  // Rows skipped past running jobs and the item's read back to back: one read transaction.
  (void)tx.read_transaction([&]() -> Result<void> {
    auto row = store::next_idle_upload_row(tx.connection(), now,
                                           [&](std::int64_t id) { return jobs.contains(id); });
    if (!row || !*row) return {};
    const bool small = small_upload_locked(shared, tx.connection(), **row);
    chosen = Chosen{.row = std::move(**row), .small = small};
    return {};
  });
  return chosen;
}

// With no job running: the row to start or, with none, how long to sleep (a query error sleeps
// the longest), under one lock. While the look kept from the last idle turn holds it reads
// nothing: a worker woken at every tick then costs no statement.
std::variant<Chosen, std::chrono::microseconds> look_idle(const EngineShared& shared, Micros now,
                                                          bool paused, KeptIdleLook& kept) {
  store::Tx tx = shared.db->lock();
  store::Connection& conn = tx.connection();
  const unsigned how = paused ? 1 : 0;  // paused, no row is read
  auto stamp = store::latest_change_stamp(conn);
  if (stamp) {
    if (auto wait = kept.wait(*stamp, how, now)) return *wait;
  }
  bool read = true;
  if (!paused) {
    auto row = store::next_upload_row(conn, now, 0);
    if (row && *row) {
      const bool small = small_upload_locked(shared, conn, **row);
      return Chosen{.row = std::move(**row), .small = small};
    }
    read = row.has_value();
  }
  auto next_due = store::next_transfer_due(conn, now);
  if (!next_due) return idle_wait(now, std::nullopt);
  if (stamp && read) kept.keep(*stamp, {.read_at = now, .next_due = *next_due, .how = how});
  return idle_wait(now, *next_due);
}

std::size_t coin(const EngineShared& shared) {
  return engine_random(shared).next_u64().value_or(0) % 2;
}

asio::awaitable<UploadOutcome> real_job(EngineContext context, store::QueueUploadRow row) {
  auto job = run_upload_job(std::move(context), std::move(row));
  co_return co_await std::move(job);
}

void note_recorded(const RecordedUpload& recorded, RefusedOutcomes& refusals, bool& refused) {
  if (recorded.refused) {
    refused = true;
  } else {
    refusals.recorded();
  }
}

// The worker's turns; returns when it must end. Leaves the small jobs to the caller.
asio::awaitable<void> turns(common::Shutdown& shutdown, const EngineContext& context,
                            const UploadJobRunner& run_job, UploadJobSet& jobs) {
  EngineShared& shared = *context.shared;
  TransferWake& wake = *context.wake;
  KeptIdleLook kept;
  RefusedOutcomes refusals;
  bool refused = false;  // an outcome the database refused: no new row until the rest
  while (!shutdown.is_fired() && !wake.stopped.load(std::memory_order_acquire)) {
    if (refused && jobs.empty()) {
      refused = false;
      if (wake.uploading.exchange(false, std::memory_order_acq_rel)) wake.download_wake.notify();
      auto rested = rest_after_refusal(shared, refusals.refused(shared), shutdown);
      if (co_await std::move(rested) == WorkWait::Shutdown) co_return;
      continue;
    }
    const Micros now = engine_now_micros(shared);
    const bool paused = shared.scheduler->paused.load() != 0;
    std::optional<Chosen> chosen;
    // The sleep the look gave: only a turn without jobs ends idle.
    std::chrono::microseconds idle{kLongestIdleWait};
    if (jobs.empty()) {
      auto look = look_idle(shared, now, paused, kept);
      if (auto* row = std::get_if<Chosen>(&look)) {
        chosen = std::move(*row);
      } else {
        idle = std::get<std::chrono::microseconds>(look);
      }
    } else if (!paused && !refused && jobs.size() < kMaxSmallUploads) {
      // With every small slot taken no row can start, whatever the selection would find.
      chosen = choose_row(shared, now, jobs);
    }

    // Nothing is read from a root swapped for another folder; the run loop wakes the worker
    // when the root is back.
    if (chosen && root_refusal(shared)) chosen.reset();
    if (chosen) {
      const store::QueueUploadRow& row = chosen->row;
      const bool small = chosen->small;
      if (small && jobs.size() < kMaxSmallUploads) {
        wake.uploading.store(true, std::memory_order_release);
        jobs.spawn(row, run_job(context, row));
        continue;
      }
      if (!small && jobs.empty()) {
        wake.uploading.store(true, std::memory_order_release);
        auto job = run_job(context, row);
        // Quiet: the stop branch loses every time a job ends.
        auto stop = shutdown.wait_quiet();
        auto raced = common::select_from(coin(shared), std::move(job), std::move(stop));
        auto ended = co_await std::move(raced);
        if (ended.index() == 1) co_return;  // dropped: the row stays as it was
        const RecordedUpload recorded = record_upload_outcome(context, row, std::get<0>(ended));
        if (recorded.stop) co_return;
        note_recorded(recorded, refusals, refused);
        continue;
      }
      // The row waits for the running small jobs: it is not passed over for a later one.
    }

    if (!jobs.empty()) {
      auto finished = jobs.next();
      auto stop = shutdown.wait_quiet();
      auto raced = common::select_from(coin(shared), std::move(finished), std::move(stop));
      auto ended = co_await std::move(raced);
      if (ended.index() == 1) co_return;
      const FinishedUpload& end = std::get<0>(ended);
      // A job that ended abnormally left its row as it was; it runs again when due.
      if (end.outcome) {
        const RecordedUpload recorded = record_upload_outcome(context, end.row, *end.outcome);
        if (recorded.stop) co_return;
        note_recorded(recorded, refusals, refused);
      }
      continue;
    }

    // The download worker leaves the upload queue out of its sleep while uploads run: once
    // they rest it must look again.
    if (wake.uploading.exchange(false, std::memory_order_acq_rel)) wake.download_wake.notify();
    auto slept = wait_for_work(shared, idle, wake.upload_wake, shutdown);
    if (co_await std::move(slept) == WorkWait::Shutdown) co_return;
  }
}

}  // namespace

bool small_upload(const EngineShared& shared, const store::QueueUploadRow& row) {
  if (row.op != store::UploadOp::Content) return false;
  store::Tx tx = shared.db->lock();
  return small_upload_locked(shared, tx.connection(), row);
}

asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context) {
  auto worker = run_upload_worker(std::move(shutdown), std::move(context), real_job);
  co_await std::move(worker);
}

asio::awaitable<void> run_upload_worker(common::Shutdown shutdown, EngineContext context,
                                        UploadJobRunner run_job) {
  UploadJobSet jobs(co_await asio::this_coro::executor);
  auto running = turns(shutdown, context, run_job, jobs);
  co_await std::move(running);
  // Small jobs still running are dropped at their next wait; their rows stay as they are.
  auto aborting = jobs.abort_all();
  co_await std::move(aborting);
  context.wake->uploading.store(false, std::memory_order_release);
}

}  // namespace zimbrel::core::engine
