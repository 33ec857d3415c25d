/*
 * Finds the newest logged conflict copy of an item's path and reads its permission bits from disk.
 * Only a failed log lookup is an error; a copy that is missing or unsuitable gives an empty
 * result.
 */
#include "engine/conflicts/copy_mode.hpp"

#include <sys/stat.h>

#include "files/beneath.hpp"
#include "store/conflict_log.hpp"
#include "store/item_path.hpp"

namespace zimbrel::core::engine {

Result<std::optional<mode_t>> conflict_copy_mode(store::Connection& conn,
                                                 const std::filesystem::path& sync_root,
                                                 const store::Item& item) {
  auto copy = store::newest_conflict_copy(conn, item.id, item.path);
  if (!copy) return std::unexpected(std::move(copy.error()));
  if (!*copy) return std::optional<mode_t>();
  auto at = store::relative_item_path(sync_root, **copy);
  if (!at) return std::optional<mode_t>();  // not a path the engine made: no mode to keep
  auto st = files::lstat_beneath(sync_root, *at);
  // The look does not follow links, so a link fails the regular-file test.
  if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0777) == 0) return std::optional<mode_t>();
  return std::optional<mode_t>(st->st_mode & 0777);
}

}  // namespace zimbrel::core::engine
