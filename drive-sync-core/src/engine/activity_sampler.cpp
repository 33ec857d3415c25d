#include "engine/activity_sampler.hpp"

#include <limits>

#include "engine/base/engine_seams.hpp"
#include "runtime/clock.hpp"
#include "runtime/interval.hpp"
#include "runtime/random.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "store/transfer_activity.hpp"

namespace zimbrel::core::engine {

namespace asio = boost::asio;

namespace {

std::uint64_t bytes_per_second(std::uint64_t bytes, std::chrono::nanoseconds elapsed) {
  const unsigned __int128 rate = static_cast<unsigned __int128>(bytes) * 1'000'000'000u /
                                 static_cast<unsigned __int128>(elapsed.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  return rate > kMax ? kMax : static_cast<std::uint64_t>(rate);
}

}  // namespace

std::vector<RateSample> sample_transfer_rates(
    std::span<const std::shared_ptr<store::TransferHandle>> handles,
    std::chrono::steady_clock::time_point now, bool paused) {
  std::vector<RateSample> samples;
  samples.reserve(handles.size());
  for (const auto& handle : handles) {
    if (!handle || !handle->live.load(std::memory_order_acquire)) continue;
    const std::uint64_t done = handle->done.load();
    RateSample sample{handle, std::nullopt};
    {
      std::lock_guard lock(handle->mu);
      if (paused || !handle->active) {
        handle->sample_at.reset();
      } else {
        const auto previous_at = handle->sample_at;
        const std::uint64_t previous_done = handle->sample_done;
        handle->sample_at = now;
        handle->sample_done = done;
        if (previous_at && now > *previous_at && now - *previous_at <= kLongestRateGap) {
          sample.rate =
              bytes_per_second(done > previous_done ? done - previous_done : 0, now - *previous_at);
        }
      }
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

Result<void> write_activity_sample(store::StateDb& db, std::span<const RateSample> samples,
                                   Micros at) {
  store::Tx tx = db.lock();
  return write_activity_sample_locked(tx, samples, at);
}

Result<void> write_activity_sample_locked(store::Tx& tx, std::span<const RateSample> samples,
                                          Micros at) {
  return tx.immediate_transaction([&]() -> Result<void> {
    auto refreshed = store::refresh_transfer_heartbeats(tx.connection(), at);
    if (!refreshed) return refreshed;
    for (const RateSample& sample : samples) {
      // The column is signed; a rate beyond it (only a clock gone wrong gives one) is written
      // as its largest value rather than failing the whole tick.
      std::optional<std::int64_t> rate;
      if (sample.rate) {
        rate = static_cast<std::int64_t>(
            std::min<std::uint64_t>(*sample.rate, std::numeric_limits<std::int64_t>::max()));
      }
      auto written = store::write_transfer_rate(tx.connection(), sample.handle->id, rate, at);
      if (!written) return written;
    }
    return {};
  });
}

asio::awaitable<void> run_activity_sampler(EngineContext context) {
  const std::shared_ptr<EngineShared> shared = context.shared;
  common::Clock& clock = engine_clock(*shared);
  common::Random& random = engine_random(*shared);
  common::Interval interval(clock, kActivitySampleInterval);
  for (;;) {
    const std::size_t first = random.next_u64().value_or(0) % 2;
    // Quiet waits: the tick's loser ends without an exception every second.
    auto next = common::select_from(first, context.shutdown.wait_quiet(), interval.tick_quiet());
    auto woke = co_await std::move(next);
    if (woke.index() == 0) co_return;

    const bool paused = shared->scheduler->paused.load() != 0;
    const auto now = clock.now();
    const Micros at = clamp_micros(clock.wall_micros());
    std::vector<RateSample> samples;
    if (shared->activity) {
      samples = sample_transfer_rates(shared->activity->live_handles(), now, paused);
    }
    // Here on the runtime worker when the StateDb lock is free: an idle engine then crosses to no
    // other thread for it. A held lock is waited for on the blocking pool instead, so that a busy
    // engine never stalls a runtime worker. A failed tick was rolled back; the next one tries
    // again.
    if (auto held = shared->db->try_lock()) {
      (void)write_activity_sample_locked(*held, samples, at);
    } else {
      auto write = common::spawn_blocking(
          [&shared, &samples, at] { return write_activity_sample(*shared->db, samples, at); });
      auto written = co_await std::move(write);
      (void)written;
    }
  }
}

}  // namespace zimbrel::core::engine
