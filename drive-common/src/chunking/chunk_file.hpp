#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "chunking/chunk_stream.hpp"
#include "chunking/content_hash.hpp"
#include "chunking/file_meta.hpp"
#include "error/core_error.hpp"

namespace zimbrel::common {

// What chunk_file reads of the engine's shared record.
struct ChunkFileParams {
  std::uint64_t max_file_size = 0;  // the largest file the server accepts, in bytes
  ChunkParams chunk;                // validated when the session opened
};

// A file as chunk_file read it.
struct ChunkedFile {
  FileMeta meta;             // the last stat of the file
  ContentHash content_hash;  // BLAKE3 of the whole content
  // In file order and contiguous from offset 0; their lengths add up to the bytes hashed.
  std::vector<ChunkRecord> chunks;
};

// The whole-file hash equals the one the caller expected; nothing else was checked.
struct UnchangedContent {};

using ChunkOutcome = std::variant<ChunkedFile, UnchangedContent>;

// Test seam: chunk_file calls this at a fixed point so that a test can change the file there.
struct ChunkFileTestHooks {
  std::function<void()> after_read;  // after the pass that hashes and chunks, before the last stat
};

// Hashes the regular file at `path`, refuses it when larger than max_file_size (Server error
// FILE_TOO_LARGE, 413), splits it into FastCDC chunks each hashed with BLAKE3, and fails with
// FileChanged when the file changed while it was read. The file is read once: the whole-file
// hash and the chunks come from the same bytes. A symbolic link is never followed: `path`
// naming one, a folder or any other non-regular entry is an Io error. Blocking; run it on the
// blocking pool. Invalid chunk parameters are InvalidInput with the validation's text.
Result<ChunkOutcome> chunk_file(const std::filesystem::path& path, const ChunkFileParams& params,
                                const std::optional<ContentHash>& expected,
                                const ChunkFileTestHooks& hooks = {});

// chunk_file of the entry `name` (one component) of the open folder `dir`: every stat and open
// goes through `dir`, so a caller that opened it without following links reads nothing outside.
// `dir` stays the caller's.
Result<ChunkOutcome> chunk_file_at(int dir, const std::string& name, const ChunkFileParams& params,
                                   const std::optional<ContentHash>& expected,
                                   const ChunkFileTestHooks& hooks = {});

// Permission denied, would-block and resource-busy become FileInUse (retried later); every other
// stat, open or read error is Io.
CoreError chunk_io_error(const IoError& error);

}  // namespace zimbrel::common
