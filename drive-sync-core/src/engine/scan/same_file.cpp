#include "engine/scan/same_file.hpp"

#include "local/leftovers.hpp"
#include "local/placeholder.hpp"
#include "store/items.hpp"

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

Result<bool> is_rows_placeholder(store::Connection& conn, const std::filesystem::path& root,
                                 const store::ItemRow& row, const std::filesystem::path& path) {
  if (row.kind != store::ItemKind::File || row.local_state == store::LocalState::Hydrated ||
      !row.file_id || !local::has_placeholder_mark(root, path)) {
    return false;
  }
  auto other = store::other_item_by_file_id(conn, static_cast<std::uint64_t>(*row.file_id), row.id);
  if (!other) return std::unexpected(std::move(other.error()));
  return !other->has_value();
}

}  // namespace zimbrel::core::engine
