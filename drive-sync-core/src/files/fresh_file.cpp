/*
 * Removes and creates files by name inside an already opened parent folder. Creation makes the
 * folders, opens the parent, unlinks the old entry and only then creates the new one, in that
 * order, because the exclusive create fails on an occupied name.
 */
#include "files/fresh_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "files/beneath.hpp"

namespace zimbrel::core::files {

Result<void> remove_file_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
  auto at = open_parent_beneath(root, path);
  if (!at) return std::unexpected(std::move(at.error()));
  // Without AT_REMOVEDIR, unlinkat refuses a folder.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

Result<UniqueFd> create_fresh_file_beneath(const std::filesystem::path& root,
                                           const std::filesystem::path& path) {
  // For a bare name the parent path is empty, which stands for the root. Folders made here stay
  // even if a later step fails.
  auto made = make_dirs_beneath(root, path.parent_path());
  if (!made) return std::unexpected(std::move(made.error()));
  auto at = open_parent_beneath(root, path);
  if (!at) return std::unexpected(std::move(at.error()));
  // ENOENT is fine, since the name is then already free. A folder in its place is not removed and
  // ends the call with an error.
  if (::unlinkat(at->dir.get(), at->name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail(CoreError::io_errno(errno));
  }
  UniqueFd fd(::openat(at->dir.get(), at->name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(CoreError::io_errno(errno));
  return fd;
}

}  // namespace zimbrel::core::files
