#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "engine/base/chunk_pieces.hpp"
#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// Disk reads of a reused chunk come in pieces of at most this many bytes.
inline constexpr std::size_t kLocalReadPiece = 262144;

// The `len` bytes at `offset` of the file at `path` below `root`, when they hash to `expected`;
// nothing otherwise and on every failure. Follows no link on the way or at the end, opens
// without blocking (a FIFO in the file's place gives nothing at once) and reads only a regular
// file. Blocking.
std::optional<ChunkPieces> read_local_chunk(const std::filesystem::path& root,
                                            const std::filesystem::path& path, std::uint64_t offset,
                                            std::uint32_t len, const wire::ContentHash& expected);

// The chunk's bytes from the local disk, verified, or nothing: first the previous attempt's
// `partial` file at the entry's offset (chunks_local is not touched then), then the places
// chunks_local records for the hash, at most kLocalChunkCandidates, most recently used first.
// Only a place of the entry's size is tried, and only in a Hydrated item's file; a place that
// serves is touched, one that fails is forgotten, one of another size is left alone. The lock
// is taken for each statement, never while a file is read. Errors are the database's.
// Blocking: runs on the blocking pool.
Result<std::optional<ChunkPieces>> reuse_local_chunks(
    EngineShared& shared, const std::optional<std::filesystem::path>& partial,
    const wire::ChunkManifestEntry& entry);

}  // namespace zimbrel::core::engine
