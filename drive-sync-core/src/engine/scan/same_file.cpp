#include "engine/scan/same_file.hpp"

#include "local/leftovers.hpp"

namespace zimbrel::core::engine {

bool is_rows_file(const std::filesystem::path& root, const store::ItemRow& row,
                  const std::filesystem::path& path, std::uint64_t size, Micros mtime) {
  if (!row.local_size || *row.local_size < 0 ||
      static_cast<std::uint64_t>(*row.local_size) != size) {
    return false;
  }
  if (row.local_mtime && *row.local_mtime == mtime) return true;
  return local::is_unwritten_placeholder(root, path, size, row.mtime);
}

}  // namespace zimbrel::core::engine
