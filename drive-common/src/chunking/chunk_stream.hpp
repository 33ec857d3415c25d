#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "chunking/content_hash.hpp"
#include "error/core_error.hpp"

namespace zimbrel::common {

// One chunk of a file.
struct ChunkRecord {
  ContentHash hash;          // BLAKE3 of the chunk's bytes
  std::uint64_t offset = 0;  // position of its first byte in the file
  std::uint32_t len = 0;     // at most chunk_max

  friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

// Reads some bytes into `into`: how many (0 only at the end of the input) or an errno value.
using ReadSome = std::function<std::expected<std::size_t, int>(std::span<std::uint8_t> into)>;

// Splits everything `read` yields into FastCDC chunks and appends one record per chunk to
// `chunks`, offsets counted from 0. `params` must be validated. The buffer is refilled whenever
// fewer than chunk_max bytes are left in it, so every cut point sees chunk_max bytes or the whole
// rest of the input: the chunks equal those of the input held in memory whatever each read
// returns. EINTR is retried; any other read error ends the call.
std::expected<void, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                          std::vector<ChunkRecord>& chunks);

}  // namespace zimbrel::common
