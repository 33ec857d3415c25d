/*
 * Renames an entry only if the new name is free. The kernel is asked to do this in one step with
 * renameat2; where that is not supported, separate checks and a plain rename take its place. The
 * path form opens both parent folders first and then works on descriptors and names.
 */
#include "files/no_replace.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/beneath.hpp"

namespace zimbrel::core::files {

Result<void> rename_checked_plain(int from_dir, const std::string& from_name, int to_dir,
                                  const std::string& to_name) {
  struct stat st {};
  // The source is checked before the target, so a missing source gives ENOENT even when the new
  // name is taken.
  if (::fstatat(from_dir, from_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return fail(CoreError::io_errno(EEXIST));
  }
  // Only ENOENT shows that the name is free; after any other error, such as EACCES, nothing is
  // renamed.
  if (errno != ENOENT) return fail(CoreError::io_errno(errno));
  if (::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

Result<void> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                              const std::string& to_name) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  const int err = errno;
  // EINVAL also stands for moving a folder into itself; with a free target name, the plain rename
  // then reports the same error again.
  if (err == EINVAL || err == ENOSYS) {
    return rename_checked_plain(from_dir, from_name, to_dir, to_name);
  }
  return fail(CoreError::io_errno(err));
}

Result<void> rename_noreplace_beneath(const std::filesystem::path& root,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  // Both parents must open before anything is renamed, so a bad target path leaves the source
  // where it is.
  auto source = open_parent_beneath(root, from);
  if (!source) return std::unexpected(std::move(source.error()));
  auto target = open_parent_beneath(root, to);
  if (!target) return std::unexpected(std::move(target.error()));
  return rename_noreplace(source->dir.get(), source->name, target->dir.get(), target->name);
}

}  // namespace zimbrel::core::files
