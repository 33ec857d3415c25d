/*
 * Frees a path by renaming its entry within the same folder. The numbered candidates are checked
 * against the item rows first, when a parent is given, and then tried directly with a rename that
 * cannot replace, so on disk there is no gap between finding a name free and taking it.
 */
#include "engine/conflicts/set_aside.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/base/engine_shared.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "files/beneath.hpp"
#include "files/no_replace.hpp"
#include "local/parent_dance.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {

Result<std::optional<std::string>> set_aside_entry(const EngineShared& engine,
                                                   store::Connection* conn,
                                                   std::optional<std::int64_t> parent_id,
                                                   const std::filesystem::path& path,
                                                   bool read_only_parent) {
  auto at = files::open_parent_beneath(engine.sync_root, path);
  if (!at) {
    // A missing parent folder means that nothing stands at the path, the same answer as for a
    // missing entry below.
    if (files::is_os_error(at.error(), ENOENT)) return std::optional<std::string>();
    return std::unexpected(std::move(at.error()));
  }
  struct stat st {};
  if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(CoreError::io_errno(errno));
  }
  const bool is_dir = S_ISDIR(st.st_mode);
  // Created only once the entry is known to exist, and kept in scope across all the rename
  // attempts.
  local::ParentDance dance(at->dir.get(), read_only_parent);
  for (std::uint32_t n = 2; n <= kSetAsideNumbers; ++n) {
    std::string candidate = numbered_name(at->name, n, is_dir);
    if (candidate == at->name) continue;
    // An item may hold a name that has no entry on disk, which the rename alone would not notice.
    if (parent_id && conn != nullptr) {
      auto taken = store::child_name_taken(*conn, *parent_id, candidate, std::nullopt);
      if (!taken) return std::unexpected(std::move(taken.error()));
      if (*taken) continue;
    }
    auto moved = files::rename_noreplace(at->dir.get(), at->name, at->dir.get(), candidate);
    if (moved) return std::optional<std::string>(std::move(candidate));
    // EEXIST only means that this number is taken, so the next is tried; any other error would not
    // be cured by another name.
    if (!files::is_os_error(moved.error(), EEXIST))
      return std::unexpected(std::move(moved.error()));
  }
  return fail(CoreError::invalid_input("no free name found"));
}

}  // namespace zimbrel::core::engine
