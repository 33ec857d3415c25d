#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zimbrel::core {

// What the local file system says of one path.
struct LocalStat {
  std::optional<std::uint64_t> file_id;    // the inode number
  std::uint64_t size = 0;                  // 0 for a folder
  std::int64_t mtime = 0;                  // microseconds, clamped; 0 when unreadable
  std::optional<std::uint64_t> allocated;  // 512-byte blocks x 512, saturating
  bool is_dir = false;

  friend bool operator==(const LocalStat&, const LocalStat&) = default;
};

// lstat of `path`: a regular file or a folder, or nothing for anything else (a symbolic link
// too) and for every failure. Never follows a final symbolic link.
std::optional<LocalStat> stat_local(const std::filesystem::path& path);

}  // namespace zimbrel::core
