#pragma once

// The body of one chunk upload: the chunk's bytes read from the file below the sync root in
// pieces, each admitted by the upload bandwidth bucket before it is read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "chunking/unique_fd.hpp"
#include "remote/http_request.hpp"
#include "scheduler/scheduler.hpp"
#include "store/activity_tracker.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The largest piece read and sent at once.
inline constexpr std::size_t kBodyPieceBytes = 262144;

// Blocking: `size` bytes at `at` of the file at `path` below `root`. Opens the file into `file`
// on the first call (no link followed, a regular file only) and reads the same open file after.
// A file other than `file_id` at the path (when it is not 0) is an Io error of the kind "no such
// file": the file that was chunked is gone from there. A file shorter than asked is
// FileChanged; other failures are those of chunk_io_error.
Result<std::string> read_body_piece(const std::filesystem::path& root,
                                    const std::filesystem::path& path, std::uint64_t file_id,
                                    common::UniqueFd& file, std::uint64_t at, std::size_t size);

// What one chunk's body reads: `len` bytes at `offset` of `path` below `root`.
struct ChunkBytes {
  std::filesystem::path root;
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint64_t file_id = 0;  // the file the chunk was cut from; 0: any file at the path
};

// The feeder of one chunk's PUT. Each run opens the file afresh and produces the chunk in pieces
// of at most kBodyPieceBytes: `live` checked, the piece throttled on the upload bucket, `live`
// checked again, read on the blocking pool, counted in the transfer's `done`, pushed. A cleared
// `live` fails the body with Cancelled. Runs on a coroutine of the runtime.
remote::BodyFeeder chunk_body_feeder(std::shared_ptr<scheduler::Scheduler> scheduler,
                                     std::shared_ptr<store::TransferHandle> transfer,
                                     ChunkBytes bytes);

}  // namespace zimbrel::core::engine
