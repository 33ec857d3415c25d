#include "engine/base/refresh_local_stat.hpp"

#include "files/beneath.hpp"
#include "files/birth_time.hpp"
#include "store/folder_births.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {

Result<void> refresh_local_stat(const EngineShared& shared, store::Connection& conn,
                                const store::Item& item) {
  if (!shared.adapter || !shared.adapter->works_on_paths()) return {};
  auto path = store::relative_item_path(shared.sync_root, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  const auto st = files::stat_local_beneath(shared.sync_root, *path);
  if (!st)
    return store::set_item_local_file(conn, item.id, std::nullopt, std::nullopt, std::nullopt);
  // Inode numbers beyond the signed range are stored as SQLite keeps them: wrapped.
  const auto file_id = st->file_id
                           ? std::optional<std::int64_t>(static_cast<std::int64_t>(*st->file_id))
                           : std::nullopt;
  auto set = store::set_item_local_file(conn, item.id, file_id, static_cast<std::int64_t>(st->size),
                                        st->mtime);
  if (!set || !st->is_dir || !st->file_id) return set;
  // A folder the pull made is told from the next one made on its inode as the scan's are.
  return store::record_folder_birth(
      conn, item.id, file_id, files::birth_time_beneath(shared.sync_root, *path, *st->file_id));
}

}  // namespace zimbrel::core::engine
