/*
 * Changes an existing file as its owner's program would and returns its content before and after.
 * open_for_user opens the file and reads it whole, and the write or cut then goes through that
 * same descriptor. The content after is worked out in memory from what was read, not read back, so
 * it must mirror what the system call does.
 */
#include "user_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zimbrel::scenario {
namespace {

// Opens the file at `path` for its owner's writing and reads what it holds; -1 (errno set) when
// it is refused or unreadable.
int open_for_user(const std::filesystem::path& path, std::string& held) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // Root opens any file; its owner's program would be refused one it may not write.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
    ::close(fd);
    // Set after close, which may itself change errno.
    errno = EACCES;
    return -1;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    if (n == 0) return fd;
    held.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Written> user_write(const std::filesystem::path& path, std::string_view bytes,
                                  const Placement& at) {
  Written out;
  const int fd = open_for_user(path, out.before);
  if (fd < 0) return std::nullopt;
  const off_t offset = at(out.before);
  out.after = out.before;
  const auto from = static_cast<std::size_t>(offset);
  // A write past the end leaves a gap that reads as zeros: 3 bytes held and 2 written at offset 5
  // give 7, with bytes 3 and 4 zero.
  if (out.after.size() < from + bytes.size()) out.after.resize(from + bytes.size(), '\0');
  out.after.replace(from, bytes.size(), bytes);
  const bool ok = pwrite_all(fd, bytes, offset);
  // close stands first so that it runs even when the write failed.
  if (::close(fd) != 0 || !ok) return std::nullopt;
  return out;
}

std::optional<Written> user_write(const std::filesystem::path& path, std::string_view bytes,
                                  off_t offset) {
  return user_write(path, bytes, [offset](std::string_view) { return offset; });
}

std::optional<Written> user_truncate(const std::filesystem::path& path, std::size_t size) {
  Written out;
  const int fd = open_for_user(path, out.before);
  if (fd < 0) return std::nullopt;
  // A `size` at or past the end leaves the content equal, and ftruncate is skipped because it
  // would lengthen the file.
  out.after = out.before.substr(0, size);
  const bool ok =
      out.after.size() == out.before.size() || ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (::close(fd) != 0 || !ok) return std::nullopt;
  return out;
}

bool pwrite_all(int fd, std::string_view bytes, off_t offset) {
  // A short write goes on with the rest: 4 of 10 bytes written leaves 6 for offset + 4.
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace zimbrel::scenario
