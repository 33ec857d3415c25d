/*
 * Derives a direction's automatic rate limit from the best throughput seen so far. For example,
 * 1,000,000 bytes in 10.9 seconds count as 10 whole seconds, so the peak becomes 100,000 and the
 * result 75,000.
 */
#include "scheduler/bandwidth.hpp"

#include <algorithm>

namespace zimbrel::core::scheduler {

std::optional<std::uint64_t> sample_auto_rate(AutoRate& sampler, std::uint64_t moved,
                                              MonotonicTime now) {
  {
    std::lock_guard lock(sampler.mu);
    if (!sampler.last_sample) {
      sampler.last_sample = now;
      sampler.last_moved = moved;
    } else if (now >= *sampler.last_sample) {
      const auto whole_seconds =
          std::chrono::duration_cast<std::chrono::seconds>(now - *sampler.last_sample);
      if (whole_seconds >= kAutoRateWindow) {
        // A counter that reads lower than before counts as no traffic instead of wrapping around.
        const std::uint64_t bytes = moved > sampler.last_moved ? moved - sampler.last_moved : 0;
        const std::uint64_t throughput = bytes / static_cast<std::uint64_t>(whole_seconds.count());
        std::uint64_t peak = sampler.peak.load();
        while (throughput > peak && !sampler.peak.compare_exchange_weak(peak, throughput)) {
        }
        sampler.last_sample = now;
        sampler.last_moved = moved;
      }
    }
  }
  const std::uint64_t peak = sampler.peak.load();
  if (peak == 0) return std::nullopt;
  // A peak of 20,000 would give 15,000, so the floor of 16,384 applies.
  return std::max<std::uint64_t>(peak / 4 * 3, kAutoRateFloor);
}

}  // namespace zimbrel::core::scheduler
