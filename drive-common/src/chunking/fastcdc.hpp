#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zimbrel::common {

// FastCDC (2020) normalisation level 1: mask_s has one bit more than chunk_avg calls for and is
// used before the average size, mask_l one bit fewer, used after it.
struct CdcMasks {
  std::uint64_t mask_s = 0;
  std::uint64_t mask_l = 0;
};

// `chunk_avg` is a validated power of two (256 .. 4 MiB).
CdcMasks fastcdc_masks(std::uint32_t chunk_avg);

// The length of the chunk that starts at data[0], FastCDC (2020) with two bytes per step, for
// validated parameters and their masks. When `data` holds at least chunk_max bytes or the whole
// rest of the input, the result does not depend on how much more it holds. It is between 1 and
// min(data.size(), chunk_max) for non-empty data, 0 for empty data.
std::size_t find_cut_point(std::span<const std::uint8_t> data, std::uint32_t chunk_min,
                           std::uint32_t chunk_avg, std::uint32_t chunk_max, std::uint64_t mask_s,
                           std::uint64_t mask_l);

}  // namespace zimbrel::common
