/*
 * Picks by hash which chunks of a file to ask the server about, then, from its answer, which to
 * send. Both functions walk the chunks in file order, fold repeated hashes into one entry and keep
 * no state between calls.
 */
#include "engine/uploads/chunk_plan.hpp"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

namespace zimbrel::core::engine {
namespace {

// The bytes of a BLAKE3 hash are uniform already.
struct HashOfHash {
  std::size_t operator()(const wire::ContentHash& hash) const {
    std::size_t h = 0;
    std::memcpy(&h, hash.data(), sizeof h);
    return h;
  }
};

using HashSet = std::unordered_set<wire::ContentHash, HashOfHash>;

}  // namespace

Result<std::vector<wire::ContentHash>> hashes_to_check(std::span<const common::ChunkRecord> chunks,
                                                       std::span<const wire::ContentHash> recheck,
                                                       const KnownLocally& known) {
  const HashSet again(recheck.begin(), recheck.end());
  HashSet seen;
  seen.reserve(chunks.size());
  std::vector<wire::ContentHash> to_check;
  for (const auto& chunk : chunks) {
    // Repeats are dropped before `known` is called, so it runs at most once per distinct hash.
    if (!seen.insert(chunk.hash).second) continue;
    if (!again.contains(chunk.hash)) {
      auto stored = known(chunk.hash);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (*stored) continue;
    }
    to_check.push_back(chunk.hash);
  }
  return to_check;
}

ChunkUploadPlan plan_chunk_uploads(std::span<const common::ChunkRecord> chunks,
                                   std::span<const wire::ContentHash> missing,
                                   std::uint64_t file_size) {
  const HashSet lacking(missing.begin(), missing.end());
  std::unordered_map<wire::ContentHash, std::size_t, HashOfHash> index;
  ChunkUploadPlan plan;
  std::uint64_t covered = 0;
  for (const auto& chunk : chunks) {
    if (!lacking.contains(chunk.hash)) continue;
    // Maps a hash to its position in plan.uploads; positions stay valid while the vector grows.
    auto [at, fresh] = index.try_emplace(chunk.hash, plan.uploads.size());
    if (fresh) {
      plan.uploads.push_back({chunk.hash, PendingChunk{.offset = chunk.offset, .len = chunk.len}});
      plan.to_send += chunk.len;
    }
    // Chunks A, B, A of 10 bytes with A missing give one upload at offset 0: covered 20, to_send
    // 10, accounted 10.
    plan.uploads[at->second].second.covered += chunk.len;
    covered += chunk.len;
  }
  // The subtraction is unsigned, so a covered sum above file_size gives 0 instead of wrapping.
  plan.accounted = file_size > covered ? file_size - covered : 0;
  return plan;
}

}  // namespace zimbrel::core::engine
