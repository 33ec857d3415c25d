#include "user_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zimbrel::scenario {

std::optional<Written> user_write(const std::filesystem::path& path, std::string_view bytes,
                                  off_t offset) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // Root opens any file; its owner's program would be refused one it may not write.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_mode & S_IWUSR) == 0) {
    ::close(fd);
    errno = EACCES;
    return std::nullopt;
  }
  Written out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return std::nullopt;
    }
    if (n == 0) break;
    out.before.append(buffer, static_cast<std::size_t>(n));
  }
  out.after = out.before;
  const auto at = static_cast<std::size_t>(offset);
  if (out.after.size() < at + bytes.size()) out.after.resize(at + bytes.size(), '\0');
  out.after.replace(at, bytes.size(), bytes);
  const bool ok = pwrite_all(fd, bytes, offset);
  if (::close(fd) != 0 || !ok) return std::nullopt;
  return out;
}

bool pwrite_all(int fd, std::string_view bytes, off_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += n;
  }
  return true;
}

}  // namespace zimbrel::scenario
