#pragma once

// What a content upload sends of a chunked file: the hashes worth asking the server about, and
// for the hashes it lacks, which bytes go up once and how much of the file each accounts for.

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "chunking/chunk_stream.hpp"
#include "values/core_error.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// One hash the server lacks: the first chunk of the file that has it.
struct PendingChunk {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint64_t covered = 0;  // len times the chunks of the file with this hash

  friend bool operator==(const PendingChunk&, const PendingChunk&) = default;
};

// Whether a local file holds the hash (so the server has it too).
using KnownLocally = std::function<Result<bool>(const wire::ContentHash& hash)>;

// Each distinct hash of `chunks` once, in file order of its first chunk: those in `recheck`
// always, the others unless `known` reports them. The first error of `known` is the result.
Result<std::vector<wire::ContentHash>> hashes_to_check(std::span<const common::ChunkRecord> chunks,
                                                       std::span<const wire::ContentHash> recheck,
                                                       const KnownLocally& known);

struct ChunkUploadPlan {
  // One per missing hash that the file has; a missing hash the file lacks is ignored.
  std::vector<std::pair<wire::ContentHash, PendingChunk>> uploads;
  std::uint64_t to_send = 0;    // bytes of every upload
  std::uint64_t accounted = 0;  // bytes of the file not waiting for an upload
};

ChunkUploadPlan plan_chunk_uploads(std::span<const common::ChunkRecord> chunks,
                                   std::span<const wire::ContentHash> missing,
                                   std::uint64_t file_size);

}  // namespace zimbrel::core::engine
