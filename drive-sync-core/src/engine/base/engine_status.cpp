#include "engine/base/engine_status.hpp"

#include "engine/base/local_time.hpp"
#include "store/download_queue.hpp"
#include "store/status_queries.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {
namespace {

static_assert(kEvictionProblemText.size() == 263);

using Reads = StatusReadCache::Reads;

Result<Reads> read_in_transaction(store::Connection& conn, Micros now) {
  Reads reads;
  auto totals = store::queue_totals(conn, now);
  if (!totals) return std::unexpected(std::move(totals.error()));
  reads.totals = *totals;
  auto items = store::count_items(conn);
  if (!items) return std::unexpected(std::move(items.error()));
  reads.items = *items;
  auto failed = store::first_failed_error(conn);
  if (!failed) return std::unexpected(std::move(failed.error()));
  reads.failed_error = std::move(*failed);
  auto unknown = store::eviction_outcome_unknown(conn);
  if (!unknown) return std::unexpected(std::move(unknown.error()));
  reads.eviction_unknown = *unknown;
  return reads;
}

// Between the read and the next due time no queued row falls due, so the totals still hold;
// a clock gone back could make one wait again.
bool still_holds(const StatusReadCache& cache, const store::ChangeStamp& stamp, Micros now) {
  const Reads& kept = cache.kept.reads;
  return cache.kept.hold(stamp) && now >= kept.read_at &&
         (!kept.totals.next_due || now < *kept.totals.next_due);
}

Result<Reads> read_facts(store::StateDb& db, Micros now, StatusReadCache* cache,
                         std::optional<std::int64_t> version) {
  store::Tx tx = db.lock();
  store::Connection& conn = tx.connection();
  if (cache == nullptr) return read_status_facts(conn, now);
  // Taken before the reads (the caller's version earlier still): a commit in between moves it
  // again, so the next snapshot reads anew.
  auto stamp = version ? Result<store::ChangeStamp>(store::change_stamp(conn, *version))
                       : store::read_change_stamp(conn);
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  if (still_holds(*cache, *stamp, now)) return cache->kept.reads;
  cache->kept.drop();
  auto reads = read_status_facts(conn, now);
  if (!reads) return reads;
  reads->read_at = now;
  cache->kept.keep(*stamp, *reads);
  return reads;
}

// The lowest set bit decides; none set: not paused.
std::uint8_t pause_reason_of(std::uint8_t bits) {
  for (std::uint8_t bit = 0; bit < 3; ++bit) {
    if ((bits >> bit) & 1u) return bit;
  }
  return events::kNotPaused;
}

// The snapshot of the facts read and the engine's live flags.
events::StatusSnapshot status_of(const EngineShared& shared, const TransferWake& wake,
                                 Reads facts) {
  const std::uint8_t paused_bits = shared.scheduler->paused.load(std::memory_order_acquire);
  events::StatusSnapshot status =
      status_from(live_report(wake), pause_reason_of(paused_bits), std::move(facts));
  status.engine_here = true;
  return status;
}

}  // namespace

// The reads share one read transaction: one consistent view, and the database's locks are
// taken once instead of once per statement.
Result<Reads> read_status_facts(store::Connection& conn, Micros now) {
  return conn.read_transaction([&] { return read_in_transaction(conn, now); });
}

store::EngineReport live_report(const TransferWake& wake) {
  return store::EngineReport{
      .stopped = wake.stopped.load(std::memory_order_acquire),
      .offline = wake.offline.load(std::memory_order_acquire),
      .busy = wake.busy.load(std::memory_order_acquire) ||
              wake.uploading.load(std::memory_order_acquire) ||
              wake.downloading.load(std::memory_order_acquire),
      .push = wake.push_connected.load(std::memory_order_acquire),
      .error = wake.last_error(),
  };
}

events::StatusSnapshot status_from(const store::EngineReport& live, std::uint8_t pause_reason,
                                   Reads facts) {
  events::StatusSnapshot status;
  if (facts.eviction_unknown) {
    status.last_error = std::string(kEvictionProblemText);
  } else if (live.error) {
    status.last_error = live.error;  // an empty text stays an empty text
  } else {
    status.last_error = std::move(facts.failed_error);
  }
  status.pause_reason = pause_reason;

  const store::QueueTotals& totals = facts.totals;
  if (live.stopped) {
    status.state = events::EngineState::Error;
  } else if (status.pause_reason != events::kNotPaused) {
    status.state = events::EngineState::Paused;
  } else if (live.offline) {
    status.state = events::EngineState::Offline;
  } else if (live.busy) {
    status.state = events::EngineState::Syncing;
  } else if (totals.uploads + totals.downloads != 0 && !totals.next_due) {
    status.state = events::EngineState::Syncing;
  } else if (status.last_error) {
    status.state = events::EngineState::Error;
  } else {
    status.state = events::EngineState::Idle;
  }

  status.uploads = totals.uploads;
  status.downloads = totals.downloads;
  status.upload_bytes = totals.upload_bytes;
  status.download_bytes = totals.download_bytes;
  status.conflicts = totals.conflicts;
  status.items = facts.items;
  status.push = live.push;
  return status;
}

Result<events::StatusSnapshot> engine_status_snapshot(const EngineShared& shared,
                                                      const TransferWake& wake,
                                                      StatusReadCache* cache,
                                                      std::optional<std::int64_t> data_version) {
  // The engine's clock, which also dates the queue rows the workers defer.
  const Micros now = engine_now_micros(shared);
  auto facts = read_facts(*shared.db, now, cache, data_version);
  if (!facts) return std::unexpected(std::move(facts.error()));
  return status_of(shared, wake, std::move(*facts));
}

std::optional<events::StatusSnapshot> kept_status_snapshot(const EngineShared& shared,
                                                           const TransferWake& wake,
                                                           const StatusReadCache& cache,
                                                           const store::ChangeStamp& stamp) {
  if (!still_holds(cache, stamp, engine_now_micros(shared))) return std::nullopt;
  return status_of(shared, wake, cache.kept.reads);
}

}  // namespace zimbrel::core::engine
