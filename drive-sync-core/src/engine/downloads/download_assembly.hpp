#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>

#include "engine/base/chunk_pieces.hpp"
#include "runtime/channel.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// Chunks the fetch may queue ahead of the assembler's disk writes.
inline constexpr std::size_t kAssemblerQueue = 4;

// The write(2) the assembler uses; tests replace it to run out of disk space.
using AssemblyWrite = std::function<ssize_t(int fd, const void* data, std::size_t n)>;
// fsync(2) or close(2) of the finished file, replaced by tests likewise.
using AssemblyFileCall = std::function<int(int fd)>;

// The system calls of the assembler that tests replace; an empty one is the system's.
struct AssemblyCalls {
  AssemblyWrite write;
  AssemblyFileCall fsync;
  AssemblyFileCall close;
};

// Writes the verified chunks arriving on `chunks`, in order, into a fresh temporary file at
// `temp` below `root` (see create_fresh_file_beneath: folders made, a leftover or a link in its
// place removed, O_EXCL), hashing them in the same single sequential pass. When the channel
// ends: ContentHashMismatch "assembled file" unless the hash is `expected` (the file is left for
// the caller to delete); else the file gets `modified_at` as its modification time (whole
// seconds rounded toward minus infinity, nanoseconds never negative; the access time left
// alone), is flushed with fsync and closed. Failures are Io. A write, fsync or close that fails
// for lack of space (ENOSPC, EDQUOT) deletes the file, which would otherwise keep the disk full;
// after any other such failure it stays for the next attempt to reuse. Returning drops `chunks`, so
// a sender sees the channel closed. Blocking: runs on the blocking pool.
Result<void> assemble_download(const std::filesystem::path& root, const std::filesystem::path& temp,
                               const wire::ContentHash& expected, Micros modified_at,
                               common::Receiver<ChunkPieces> chunks,
                               const AssemblyCalls& calls = {});

}  // namespace zimbrel::core::engine
