#include "chunking/gear_scan.hpp"

#include <algorithm>
#include <array>

#include "chunking/gear_table.hpp"

namespace zimbrel::common {
namespace {

// A byte moves up one bit per byte after it, so after 64 bytes it has left the 64-bit hash.
constexpr std::size_t kGearWindow = 64;
// Independent hash chains run side by side: one chain is bound by its add-shift latency.
constexpr std::size_t kGearLanes = 4;
// Below this many bytes per lane, one chain: each further lane first hashes the 64 bytes before
// it.
constexpr std::size_t kMinLaneBytes = 16384;

inline std::uint64_t gear_step(std::uint64_t h, std::uint8_t byte) {
  return (h << 1) + kGear[byte];
}

// GCC would pack the four chains into vector registers; clang (scripts/fuzz) has no
// per-function optimize attribute and rejects one it does not know under -Werror.
#if defined(__clang__)
#define ZIMBREL_SCALAR_CHAINS
#else
#define ZIMBREL_SCALAR_CHAINS gnu::optimize("no-tree-slp-vectorize")
#endif

// Runs the four lanes that start at q, q + lane, q + 2 lane and q + 3 lane from q up to `stop`
// and answers where one of them first has the bits of `either` clear (`stop` when none does).
// Kept apart from every call, so that the hashes stay in registers.
[[gnu::noinline, ZIMBREL_SCALAR_CHAINS]] const std::uint8_t* run_lanes(
    const std::uint8_t* q, const std::uint8_t* stop, std::size_t lane, std::uint64_t either,
    std::array<std::uint64_t, kGearLanes>& h) {
  std::uint64_t h0 = h[0], h1 = h[1], h2 = h[2], h3 = h[3];
  const std::uint8_t* q1 = q + lane;
  const std::uint8_t* q2 = q + 2 * lane;
  const std::uint8_t* q3 = q + 3 * lane;
  for (; q < stop; ++q, ++q1, ++q2, ++q3) {
    h0 = gear_step(h0, *q);
    h1 = gear_step(h1, *q1);
    h2 = gear_step(h2, *q2);
    h3 = gear_step(h3, *q3);
    if ((h0 & either) == 0 || (h1 & either) == 0 || (h2 & either) == 0 || (h3 & either) == 0)
        [[unlikely]] {
      break;
    }
  }
  h = {h0, h1, h2, h3};
  return q;
}
#undef ZIMBREL_SCALAR_CHAINS

// The rolling hash just before `p`: that of the 64 bytes before it, whatever came earlier.
std::uint64_t warm_hash(const std::uint8_t* p) {
  std::uint64_t h = 0;
  for (const std::uint8_t* q = p - kGearWindow; q < p; ++q) h = gear_step(h, *q);
  return h;
}

}  // namespace

GearScanner::GearScanner(CdcMasks masks) : masks_(masks), either_(masks.mask_s & masks.mask_l) {}

void GearScanner::check(std::uint64_t h, std::uint64_t at, std::vector<GearHit>& hits) const {
  if ((h & either_) != 0) return;
  if ((h & masks_.mask_s) == 0 || (h & masks_.mask_l) == 0) hits.push_back({at, h});
}

void GearScanner::scan_lane(const std::uint8_t* bytes, std::size_t n, std::uint64_t& h,
                            std::uint64_t at, std::vector<GearHit>& hits) const {
  std::uint64_t hash = h;
  const std::uint64_t either = either_;
  for (std::size_t i = 0; i < n; ++i) {
    hash = gear_step(hash, bytes[i]);
    if ((hash & either) == 0) [[unlikely]] {
      check(hash, at + i, hits);
    }
  }
  h = hash;
}

void GearScanner::scan_lanes(const std::uint8_t* p, std::size_t n, std::uint64_t& h_in,
                             std::uint64_t at, std::vector<GearHit>& hits) const {
  const std::size_t lane = n / kGearLanes;
  if (lane < kMinLaneBytes) {
    scan_lane(p, n, h_in, at, hits);
    return;
  }
  // Lane k starts at k * lane with the hash of the 64 bytes before it: the rolling hash there.
  std::array<std::uint64_t, kGearLanes> h{h_in};
  for (std::size_t k = 1; k < kGearLanes; ++k) h[k] = warm_hash(p + k * lane);
  std::array<std::vector<GearHit>, kGearLanes> found;
  const std::uint8_t* q = p;
  const std::uint8_t* const stop = p + lane;
  while (q < stop) {
    q = run_lanes(q, stop, lane, either_, h);
    if (q == stop) break;
    const std::uint64_t pos = at + static_cast<std::uint64_t>(q - p);
    for (std::size_t k = 0; k < kGearLanes; ++k) check(h[k], pos + k * lane, found[k]);
    ++q;
  }
  // The last lane also takes the bytes that did not divide evenly.
  scan_lane(p + kGearLanes * lane, n - kGearLanes * lane, h[3], at + kGearLanes * lane, found[3]);
  for (const auto& lane_hits : found) hits.insert(hits.end(), lane_hits.begin(), lane_hits.end());
  h_in = h[3];
}

void GearScanner::scan(std::span<const std::uint8_t> bytes, std::vector<GearHit>& hits,
                       SideThread* side) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  const std::size_t half = n / 2;
  if (side == nullptr || half < kGearLanes * kMinLaneBytes) {
    scan_lanes(p, n, hash_, fed_, hits);
    fed_ += n;
    return;
  }
  // The second half on the side thread, from the hash of the 64 bytes before it.
  std::uint64_t second = warm_hash(p + half);
  std::vector<GearHit> second_hits;
  // Should the first half throw, the second ends before its hits go.
  const SideJobsWait settle(side);
  side->run([&] { scan_lanes(p + half, n - half, second, fed_ + half, second_hits); });
  scan_lanes(p, half, hash_, fed_, hits);
  side->wait();
  hits.insert(hits.end(), second_hits.begin(), second_hits.end());
  hash_ = second;
  fed_ += n;
}

std::size_t cut_from_hits(std::span<const std::uint8_t> data, std::uint64_t start,
                          std::span<const GearHit> hits, const ChunkParams& params,
                          CdcMasks masks) {
  // The bounds of find_cut_point, as byte positions: it tests the hash after each byte k from
  // `first` to before `end`, with mask_s before `normal` and mask_l from there, and cuts before
  // the byte whose hash passes.
  const std::size_t n = data.size();
  if (n <= params.chunk_min) return n;
  const std::size_t remaining = std::min<std::size_t>(n, params.chunk_max);
  const std::size_t center =
      n > params.chunk_max ? params.chunk_avg : std::min<std::size_t>(n, params.chunk_avg);
  const std::size_t first = params.chunk_min / 2 * 2;
  const std::size_t normal = center / 2 * 2;
  const std::size_t end = remaining / 2 * 2;
  const auto mask_at = [&](std::size_t k) { return k < normal ? masks.mask_s : masks.mask_l; };

  // Until 63 bytes have followed `first`, bytes before it still reach the rolling hash.
  const std::size_t restarted_end = std::min(end, first + kGearWindow - 1);
  std::uint64_t h = 0;
  for (std::size_t k = first; k < restarted_end; ++k) {
    h = gear_step(h, data[k]);
    if ((h & mask_at(k)) == 0) return k;
  }
  auto hit = std::lower_bound(hits.begin(), hits.end(), start + restarted_end,
                              [](const GearHit& x, std::uint64_t pos) { return x.pos < pos; });
  for (; hit != hits.end() && hit->pos < start + end; ++hit) {
    const std::size_t k = hit->pos - start;
    if ((hit->hash & mask_at(k)) == 0) return k;
  }
  return remaining;
}

}  // namespace zimbrel::common
