// The activity sampler, the fifth task of a running engine: once a second it refreshes the
// heartbeat of every unfinished transfer_activity row and writes the rate of every live
// transfer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/base/engine_context.hpp"
#include "store/activity_tracker.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {

inline constexpr std::chrono::seconds kActivitySampleInterval{1};
// Samples further apart than this give no rate for the tick.
inline constexpr std::chrono::seconds kLongestRateGap{3};

// One live transfer's rate at one tick; the handle is held until the sample is written.
struct RateSample {
  std::shared_ptr<store::TransferHandle> handle;
  std::optional<std::uint64_t> rate;  // bytes per second; none is written as NULL
};

// Samples each handle still live, in order, taking each handle's lock. While `paused`, or for a
// handle not `active`, the sample is cleared and there is no rate. Otherwise (now, done) becomes
// the sample, and the rate is the bytes since the previous sample per second when that sample
// is more than 0 and at most kLongestRateGap old (saturating at 2^64 - 1).
std::vector<RateSample> sample_transfer_rates(
    std::span<const std::shared_ptr<store::TransferHandle>> handles,
    std::chrono::steady_clock::time_point now, bool paused);

// The tick's one transaction: the heartbeat `at` of every unfinished row, then each sample's
// rate and `at` as sampled_at on its row while that is unfinished and short of its total. Takes
// the StateDb lock; rolled back on failure, whose Database error is returned.
Result<void> write_activity_sample(store::StateDb& db, std::span<const RateSample> samples,
                                   Micros at);
// The same transaction under a lock the caller holds.
Result<void> write_activity_sample_locked(store::Tx& tx, std::span<const RateSample> samples,
                                          Micros at);

// Ticks every kActivitySampleInterval over the engine's clock (the first at once, a late one
// delaying the next) until the context's Shutdown fires, picking at random between the two
// when both are ready. Each tick samples the tracker and writes the result, on this runtime
// worker when the StateDb lock is free and on the blocking pool (awaited) when it is held; a
// failed tick is dropped. Runs on a runtime worker thread.
boost::asio::awaitable<void> run_activity_sampler(EngineContext context);

}  // namespace zimbrel::core::engine
