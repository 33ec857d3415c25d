#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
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

// Everything chunk_stream read.
struct StreamedInput {
  ContentHash hash;         // BLAKE3 of the whole input
  std::uint64_t bytes = 0;  // its length
};

struct ChunkStreamOptions {
  // The input's expected length: a shorter input gets a buffer of its size. Any length is read
  // correctly whatever the hint.
  std::uint64_t size_hint = std::numeric_limits<std::uint64_t>::max();
  // Once more bytes than this have been read, chunking stops and the chunk list is incomplete;
  // the whole-input hash still covers everything.
  std::uint64_t chunk_limit = std::numeric_limits<std::uint64_t>::max();
};

// Reads everything `read` yields once, hashing it whole and splitting it into FastCDC chunks:
// appends one record per chunk to `chunks`, offsets counted from 0. `params` must be validated.
// A buffer is chunked up to its last cut that more bytes could not move: one found before its
// end, or chunk_max bytes on with none; the bytes after it and the next read go into the other
// buffer. The chunks equal those of the input held in memory (find_cut_point from each cut on)
// whatever each read returns. An input over 1 MiB gets two more threads: one hashes it whole
// while the other and the caller scan each buffer; then the two hash the chunks while the caller
// reads the next buffer. EINTR is retried; any other read error ends the call. Memory: two
// buffers of max(2 x chunk_max, chunk_max + 4 MiB), or one of the hinted size.
std::expected<StreamedInput, IoError> chunk_stream(const ReadSome& read, const ChunkParams& params,
                                                   std::vector<ChunkRecord>& chunks,
                                                   const ChunkStreamOptions& options = {});

}  // namespace zimbrel::common
