#include "engine/base/engine_status.hpp"

#include "engine/base/local_time.hpp"
#include "store/command_log.hpp"
#include "store/download_queue.hpp"
#include "store/status_queries.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::store {
namespace {

static_assert(kEvictionProblemText.size() == 263);

struct DbFacts {
  QueueTotals totals;
  std::uint64_t items = 0;
  std::optional<std::string> failed_error;
  bool eviction_unknown = false;
};

// The count of items, from the cache while the database has not changed since it was kept.
Result<std::uint64_t> items_of(Connection& conn, ItemCountCache* cache) {
  if (cache == nullptr) return count_items(conn);
  auto version = data_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  const std::int64_t own = conn.total_changes();
  if (cache->valid && cache->data_version == *version && cache->own_changes == own) {
    return cache->items;
  }
  auto items = count_items(conn);
  if (!items) return std::unexpected(std::move(items.error()));
  *cache =
      ItemCountCache{.valid = true, .data_version = *version, .own_changes = own, .items = *items};
  return *items;
}

Result<DbFacts> read_facts_locked(Connection& conn, Micros now, ItemCountCache* cache) {
  DbFacts facts;
  auto totals = queue_totals(conn, now);
  if (!totals) return std::unexpected(std::move(totals.error()));
  facts.totals = *totals;
  auto items = items_of(conn, cache);
  if (!items) return std::unexpected(std::move(items.error()));
  facts.items = *items;
  auto failed = first_failed_error(conn);
  if (!failed) return std::unexpected(std::move(failed.error()));
  facts.failed_error = std::move(*failed);
  auto unknown = eviction_outcome_unknown(conn);
  if (!unknown) return std::unexpected(std::move(unknown.error()));
  facts.eviction_unknown = *unknown;
  return facts;
}

// The reads share one read transaction: one consistent view, and the database's locks are
// taken once instead of once per statement.
Result<DbFacts> read_facts(StateDb& db, Micros now, ItemCountCache* cache) {
  Tx tx = db.lock();
  Connection& conn = tx.connection();
  if (auto begun = conn.execute_batch("BEGIN"); !begun) {
    return std::unexpected(std::move(begun.error()));
  }
  auto facts = read_facts_locked(conn, now, cache);
  if (facts) {
    if (auto ended = conn.execute_batch("COMMIT"); !ended) facts = std::unexpected(ended.error());
  }
  conn.rollback_if_open();
  return facts;
}

// The lowest set bit decides; none set: not paused.
std::uint8_t pause_reason_of(std::uint8_t bits) {
  for (std::uint8_t bit = 0; bit < 3; ++bit) {
    if ((bits >> bit) & 1u) return bit;
  }
  return api::kNotPaused;
}

}  // namespace

Result<api::StatusSnapshot> engine_status_snapshot(const api::EngineShared& shared,
                                                   const engine::TransferWake& wake,
                                                   ItemCountCache* items) {
  // The engine's clock, which also dates the queue rows the workers defer.
  const Micros now = engine::engine_now_micros(shared);
  auto facts = read_facts(*shared.db, now, items);
  if (!facts) return std::unexpected(std::move(facts.error()));

  api::StatusSnapshot status;
  if (facts->eviction_unknown) {
    status.last_error = std::string(kEvictionProblemText);
  } else if (auto current = wake.last_error()) {
    status.last_error = std::move(current);  // an empty text stays an empty text
  } else {
    status.last_error = std::move(facts->failed_error);
  }

  const std::uint8_t paused_bits = shared.scheduler->paused.load(std::memory_order_acquire);
  status.pause_reason = pause_reason_of(paused_bits);

  const QueueTotals& totals = facts->totals;
  const bool busy = wake.busy.load(std::memory_order_acquire) ||
                    wake.uploading.load(std::memory_order_acquire) ||
                    wake.downloading.load(std::memory_order_acquire);
  if (wake.stopped.load(std::memory_order_acquire)) {
    status.state = api::EngineState::Error;
  } else if (status.pause_reason != api::kNotPaused) {
    status.state = api::EngineState::Paused;
  } else if (wake.offline.load(std::memory_order_acquire)) {
    status.state = api::EngineState::Offline;
  } else if (busy) {
    status.state = api::EngineState::Syncing;
  } else if (totals.uploads + totals.downloads != 0 && !totals.next_due) {
    status.state = api::EngineState::Syncing;
  } else if (status.last_error) {
    status.state = api::EngineState::Error;
  } else {
    status.state = api::EngineState::Idle;
  }

  status.uploads = totals.uploads;
  status.downloads = totals.downloads;
  status.upload_bytes = totals.upload_bytes;
  status.download_bytes = totals.download_bytes;
  status.conflicts = totals.conflicts;
  status.items = facts->items;
  status.push = wake.push_connected.load(std::memory_order_acquire);
  status.engine_here = true;
  return status;
}

}  // namespace zimbrel::core::store
