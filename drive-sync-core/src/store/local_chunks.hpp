#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "chunking/chunk_stream.hpp"
#include "store/connection.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::store {

// One place on the local disk where a chunk's bytes were last seen: `len` bytes at `offset` of
// the item's file. A cache entry only: the reader checks the bytes against the hash.
struct LocalChunk {
  std::int64_t item_id = 0;
  std::int64_t offset = 0;
  std::uint32_t len = 0;

  friend bool operator==(const LocalChunk&, const LocalChunk&) = default;
};

// Places every download asks for per chunk.
inline constexpr std::int64_t kLocalChunkCandidates = 2;
// Entries the maintenance pass keeps, the most recently used.
inline constexpr std::int64_t kLocalChunksKept = 250000;

// All run under the caller's lock (usually inside its transaction); errors are Database.

// At most `limit` places of `hash`, most recently used first. A stored len outside the range of
// an unsigned 32-bit value fails the read.
Result<std::vector<LocalChunk>> find_local_chunks(Connection& conn, const wire::ContentHash& hash,
                                                  std::int64_t limit = kLocalChunkCandidates);
// True when some local file holds `hash`, which also means the server has it.
Result<bool> chunk_known_locally(Connection& conn, const wire::ContentHash& hash);
// Records (or replaces) the place of `hash` in the item's file.
Result<void> record_local_chunk(Connection& conn, const wire::ContentHash& hash,
                                std::int64_t item_id, std::int64_t offset, std::uint32_t len,
                                Micros now);
// Marks a place as just reused; nothing when it is no longer recorded.
Result<void> touch_local_chunk(Connection& conn, const wire::ContentHash& hash,
                               std::int64_t item_id, Micros now);
// Forgets one place whose bytes did not match; nothing when it is no longer recorded.
Result<void> forget_local_chunk(Connection& conn, const wire::ContentHash& hash,
                                std::int64_t item_id);
// Forgets every place in the item's file (its content was replaced or went away).
Result<void> delete_item_chunks(Connection& conn, std::int64_t item_id);
// Forgets every place of the chunks' hashes, in every file: the server is asked about them
// again. A hash given twice is deleted twice, harmlessly.
Result<void> forget_chunk_hashes(Connection& conn, std::span<const common::ChunkRecord> chunks);
// The item's file now holds exactly `chunks`: its old places are forgotten, then each chunk is
// recorded in list order. The first failing statement ends it.
Result<void> record_local_chunks(Connection& conn, std::int64_t item_id,
                                 std::span<const common::ChunkRecord> chunks, Micros now);

// The maintenance step that bounds the index: with more than kLocalChunksKept entries, deletes
// every entry not used later than the one at position count - kLocalChunksKept - 1 in ascending
// last_used order, which leaves at most kLocalChunksKept (fewer when several share that time).
// Returns the number of entries deleted.
Result<std::int64_t> prune_local_chunks(Connection& conn);

}  // namespace zimbrel::core::store
