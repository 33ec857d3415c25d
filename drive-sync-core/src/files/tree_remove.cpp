/*
 * Removes an entry depth first: remove_entry unlinks anything that is not a folder, and empties a
 * folder by calling itself before removing it. One descriptor per level stays open while the
 * levels below are worked on.
 */
#include "files/tree_remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/tree_modes.hpp"

namespace zimbrel::core::files {
namespace {

Result<void> remove_entry(int dir, const std::string& name, std::uint32_t depth) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(CoreError::io_errno(errno));
    return {};
  }
  // Comes after the branch for other entries, so a file at depth 513 is still unlinked while a
  // folder there is refused.
  if (depth > kMaxTreeDepth) return fail(CoreError::invalid_input("folder nesting too deep"));
  {
    UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return fail(CoreError::io_errno(errno));
    auto entries = list_dir(folder.get());
    if (!entries) return std::unexpected(std::move(entries.error()));
    for (const ListedEntry& entry : *entries) {
      if (auto removed = remove_entry(folder.get(), entry.name, depth + 1); !removed) {
        return removed;
      }
    }
  }
  // Works as rmdir does, so an entry added after the listing makes it fail.
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

}  // namespace

Result<void> remove_tree_at(int dir, const std::string& name) { return remove_entry(dir, name, 0); }

}  // namespace zimbrel::core::files
