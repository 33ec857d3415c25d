#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "localtime/local_offset.hpp"
#include "localtime/tzif.hpp"

namespace zimbrel::core::localtime {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// The whole file, or nothing when it is missing, unreadable, not a regular file (a FIFO would
// block the caller) or larger than the TZif limit.
std::optional<std::vector<std::uint8_t>> read_zone_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxTzifBytes) {
    return std::nullopt;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  // Read up to one byte past the limit, so a file that grew since the stat is refused too.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  bool ok = true;
  while (ok) {
    if (have == bytes.size()) {
      if (bytes.size() > kMaxTzifBytes) break;
      bytes.resize(std::min<std::size_t>(bytes.size() * 2, kMaxTzifBytes + 1));
    }
    const ssize_t got = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (!ok || have > kMaxTzifBytes) return std::nullopt;
  bytes.resize(have);
  return bytes;
}

std::int64_t floor_seconds(Micros at) {
  const std::int64_t q = at / kMicrosPerSecond;
  return (at % kMicrosPerSecond < 0) ? q - 1 : q;
}

}  // namespace

std::int32_t LocalZone::local_utc_offset(Micros at) const {
  const auto bytes = read_zone_file(file_);
  if (!bytes) return 0;
  return tzif_utc_offset(*bytes, floor_seconds(at));
}

}  // namespace zimbrel::core::localtime
