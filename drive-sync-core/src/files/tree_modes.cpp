#include "files/tree_modes.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/modes.hpp"

namespace zimbrel::core::files {
namespace {

// The entry's type from the listing, or from an lstat when the file system does not tell; none
// when the lstat fails.
std::optional<unsigned char> entry_type(int dir, const ListedEntry& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st {};
  if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  return DT_UNKNOWN;
}

// `folder` is open and already writable.
void writable_below(int folder, std::uint32_t depth) {
  auto entries = list_dir(folder);
  if (!entries) return;
  for (const ListedEntry& entry : *entries) {
    const auto type = entry_type(folder, entry);
    if (type == DT_REG) {
      (void)make_writable_at(folder, entry.name);
    } else if (type == DT_DIR) {
      make_tree_writable_at(folder, entry.name, depth + 1);
    }
  }
}

}  // namespace

void make_tree_writable_at(int dir, const std::string& name, std::uint32_t depth) {
  if (depth > kMaxTreeDepth) return;
  // chmod first: a folder at 000 cannot be opened for listing. A link is left alone.
  (void)make_writable_at(dir, name);
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return;
  writable_below(folder.get(), depth);
}

void make_tree_writable(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::uint32_t depth) {
  if (depth > kMaxTreeDepth) return;
  if (auto at = open_parent_beneath(root, path)) {
    make_tree_writable_at(at->dir.get(), at->name, depth);
    return;
  }
  auto folder = open_dir_beneath(root, path);
  if (!folder) return;
  struct stat st {};
  if (::fstat(folder->get(), &st) == 0) {
    (void)::fchmod(folder->get(), writable_folder_mode(st.st_mode));
  }
  writable_below(folder->get(), depth);
}

}  // namespace zimbrel::core::files
