/*
 * Checks a version's chunk list and turns a chunk's size into permits of the buffer budget, by
 * plain arithmetic that touches no shared state.
 */
#include "engine/downloads/download_manifest.hpp"

#include <algorithm>

namespace zimbrel::core::engine {

Result<void> validate_manifest(std::span<const wire::ChunkManifestEntry> entries,
                               std::uint64_t size) {
  std::uint64_t sum = 0;
  for (const wire::ChunkManifestEntry& entry : entries) {
    // The sum never wraps: each step adds at most kMaxManifestChunk to an offset that matched.
    if (entry.offset != sum || entry.size == 0 || entry.size > kMaxManifestChunk) {
      return fail(CoreError::protocol("manifest is not contiguous"));
    }
    sum += entry.size;
  }
  if (sum != size) return fail(CoreError::protocol("manifest does not add up to the file size"));
  return {};
}

std::size_t budget_permits_for(std::uint32_t size) {
  // Rounds up: 65536 bytes take 1 permit, 65537 take 2, and a chunk of kMaxManifestChunk takes
  // 256, the whole budget. The clamp gives size 0 one permit.
  const std::size_t permits = (std::size_t{size} + kBudgetPermitBytes - 1) / kBudgetPermitBytes;
  return std::clamp<std::size_t>(permits, 1, kBudgetPermits);
}

}  // namespace zimbrel::core::engine
