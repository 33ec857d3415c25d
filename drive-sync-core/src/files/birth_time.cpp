/*
 * Reads an entry's birth time with statx and gives it only if the entry still has the inode number
 * the caller saw. The path form opens the parent folder and passes its descriptor on; every
 * failure ends as an empty result.
 */
#include "files/birth_time.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "files/beneath.hpp"

namespace zimbrel::core::files {

std::optional<std::int64_t> birth_time_at(int dir, const char* name, std::uint64_t inode) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT, STATX_INO | STATX_BTIME,
              &sx) != 0) {
    return std::nullopt;
  }
  // The file system sets the STATX_BTIME bit only when it filled the field in. The inode comes
  // from the same call as the time, so both describe one entry.
  if ((sx.stx_mask & STATX_BTIME) == 0 || sx.stx_ino != inode) return std::nullopt;
  // 2 seconds and 5 nanoseconds give 2'000'000'005.
  return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

std::optional<std::int64_t> birth_time_beneath(const std::filesystem::path& root,
                                               const std::filesystem::path& path,
                                               std::uint64_t inode) {
  auto at = open_parent_beneath(root, path);
  if (!at) return std::nullopt;
  return birth_time_at(at->dir.get(), at->name.c_str(), inode);
}

}  // namespace zimbrel::core::files
