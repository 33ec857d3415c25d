/*
 * Flushes files and folders to disk with fsync. For a path, the folders above it are worked out as
 * text and then opened and synced one by one, from the nearest parent up to the root, stopping at
 * the first failure.
 */
#include "files/durable.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "files/beneath.hpp"

namespace zimbrel::core::files {

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

Result<void> sync_parents_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  std::filesystem::path below =
      (path.is_absolute() ? path.lexically_relative(root) : path).lexically_normal();
  // A trailing slash leaves an empty last name, and parent_path would then give "a/b" as the
  // parent of "a/b/" instead of "a".
  if (!below.empty() && !below.has_filename()) below = below.parent_path();  // "a/b/"
  if (below.empty() || below == "." || *below.begin() == "..") {
    return fail(CoreError::invalid_input(
        fmt::format("path {} lies outside {}", path.native(), root.native())));
  }
  // For "a/b/c" this syncs "a/b", then "a", then the empty path, which open_dir_beneath opens as
  // the root.
  for (std::filesystem::path folder = below.parent_path();; folder = folder.parent_path()) {
    auto dir = open_dir_beneath(root, folder);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (auto synced = sync_fd(dir->get()); !synced) return synced;
    // Tested after the sync, so the root is flushed too before the loop ends.
    if (folder.empty()) return {};
  }
}

}  // namespace zimbrel::core::files
