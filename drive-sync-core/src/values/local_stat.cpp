/*
 * Reads one path's file system entry into a LocalStat, leaving the field conversions to
 * common::file_meta_from_stat.
 */
#include "values/local_stat.hpp"

#include <sys/stat.h>

#include "chunking/file_meta.hpp"

namespace zimbrel::core {

std::optional<LocalStat> stat_local(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // lstat reports a link as a link, so it stops here along with sockets, pipes and devices.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  const common::FileMeta meta = common::file_meta_from_stat(st);
  return LocalStat{
      .file_id = meta.file_id,
      .size = meta.size,
      .mtime = meta.mtime,
      .allocated = meta.allocated,
      .is_dir = meta.is_dir,
  };
}

}  // namespace zimbrel::core
