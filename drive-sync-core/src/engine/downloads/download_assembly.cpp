#include "engine/downloads/download_assembly.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "chunking/content_hash.hpp"
#include "files/fresh_file.hpp"

namespace zimbrel::core::engine {
namespace {

// Writes all of `bytes`; the errno of the first failure, 0 on success.
int write_whole(int fd, std::string_view bytes, const AssemblyWrite& write) {
  while (!bytes.empty()) {
    const ssize_t n =
        write ? write(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

bool disk_full(int err) { return err == ENOSPC || err == EDQUOT; }

bool all_zeros(std::string_view bytes) {
  return !bytes.empty() && bytes.front() == '\0' &&
         std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0;
}

}  // namespace

Result<void> assemble_download(const std::filesystem::path& root, const std::filesystem::path& temp,
                               const wire::ContentHash& expected, Micros modified_at,
                               common::Receiver<ChunkPieces> chunks, const AssemblyCalls& calls) {
  auto file = files::create_fresh_file_beneath(root, temp);
  if (!file) return std::unexpected(std::move(file.error()));
  common::Blake3Hasher hasher;
  // The file is fresh: zeros not written read as zeros, and take no space (a sparse file stays
  // sparse). Skipped bytes at the end are given by the length set after the loop.
  off_t length = 0;
  bool hole_at_end = false;
  while (auto chunk = chunks.receive_blocking()) {
    for (const std::string& piece : *chunk) {
      hasher.update(piece);
      length += static_cast<off_t>(piece.size());
      if (all_zeros(piece)) {
        hole_at_end = true;
        if (::lseek(file->get(), length, SEEK_SET) < 0) return fail(CoreError::io_errno(errno));
        continue;
      }
      hole_at_end = false;
      if (const int err = write_whole(file->get(), piece, calls.write); err != 0) {
        file->reset();
        if (disk_full(err)) (void)files::remove_file_beneath(root, temp);
        return fail(CoreError::io_errno(err));
      }
    }
  }
  if (hasher.finish() != expected) return fail(CoreError::content_hash_mismatch("assembled file"));
  if (hole_at_end && ::ftruncate(file->get(), length) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
                                    timespec_from_micros(modified_at)};
  if (::futimens(file->get(), times) != 0) return fail(CoreError::io_errno(errno));
  // A file system may report a full disk only when the data is flushed, or even at the close.
  const int fd = file->get();
  if ((calls.fsync ? calls.fsync(fd) : ::fsync(fd)) != 0) {
    const int err = errno;
    file->reset();
    if (disk_full(err)) (void)files::remove_file_beneath(root, temp);
    return fail(CoreError::io_errno(err));
  }
  const int closed = calls.close ? calls.close(file->release()) : ::close(file->release());
  if (closed != 0) {
    const int err = errno;
    if (disk_full(err)) (void)files::remove_file_beneath(root, temp);
    return fail(CoreError::io_errno(err));
  }
  return {};
}

}  // namespace zimbrel::core::engine
