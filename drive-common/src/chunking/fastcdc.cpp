#include "chunking/fastcdc.hpp"

#include <algorithm>
#include <bit>

#include "chunking/gear_table.hpp"

namespace zimbrel::common {
namespace {

// Scans the two-byte steps [i, end) and returns the cut, or 0 when none is found; `h` carries the
// rolling hash from step to step. A step is the gear update twice, the even byte through the
// shifted table: h1 = (h << 2) + (gear[x] << 1) is tested with mask << 1, h2 = h1 + gear[y] with
// mask. The loop is latency-bound on h (one lea and one add per step); keep it this plain.
inline std::size_t scan(const std::uint8_t* data, std::size_t& i, std::size_t end, std::uint64_t& h,
                        std::uint64_t mask) {
  const std::uint64_t mask_even = mask << 1;
  std::uint64_t hash = h;
  for (; i < end; ++i) {
    const std::size_t a = 2 * i;
    hash = (hash << 2) + kGearShifted[data[a]];
    if ((hash & mask_even) == 0) return a;
    hash += kGear[data[a + 1]];
    if ((hash & mask) == 0) return a + 1;
  }
  h = hash;
  return 0;
}

}  // namespace

CdcMasks fastcdc_masks(std::uint32_t chunk_avg) {
  // Clamped so that even unvalidated input cannot index outside the table.
  const int bits = std::clamp(std::countr_zero(chunk_avg), 1, 24);
  return {.mask_s = kCdcMasks[bits + 1], .mask_l = kCdcMasks[bits - 1]};
}

std::size_t find_cut_point(std::span<const std::uint8_t> data, std::uint32_t chunk_min,
                           std::uint32_t chunk_avg, std::uint32_t chunk_max, std::uint64_t mask_s,
                           std::uint64_t mask_l) {
  const std::size_t n = data.size();
  if (n <= chunk_min) return n;
  const std::size_t remaining = std::min<std::size_t>(n, chunk_max);
  const std::size_t center = n > chunk_max ? chunk_avg : std::min<std::size_t>(n, chunk_avg);
  std::size_t i = chunk_min / 2;
  std::uint64_t h = 0;
  // scan() answers 0 for "no cut"; a real cut is never 0 because a >= chunk_min - 1 >= 63.
  if (std::size_t cut = scan(data.data(), i, center / 2, h, mask_s); cut != 0) return cut;
  if (std::size_t cut = scan(data.data(), i, remaining / 2, h, mask_l); cut != 0) return cut;
  return remaining;
}

}  // namespace zimbrel::common
