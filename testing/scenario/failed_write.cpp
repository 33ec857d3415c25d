/*
 * Reads back the whole file at a path as raw bytes; lstat keeps a symbolic link from being
 * followed, so one there gives none.
 */
#include "failed_write.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace zimbrel::scenario {

std::optional<std::string> left_by_failed_write(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zimbrel::scenario
