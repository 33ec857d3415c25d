// The two operations of PlainFolderAdapter that walk a folder: delete_item and
// set_read_only_item.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/modes.hpp"
#include "local/parent_dance.hpp"
#include "local/plain_folder_adapter.hpp"
#include "store/item_path.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::local {
namespace {

using files::UniqueFd;

bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Whether the entry is a regular file, from the listing or else from an lstat.
Result<bool> is_regular(int dir, const files::ListedEntry& e) {
  if (e.type != DT_UNKNOWN) return e.type == DT_REG;
  struct stat st {};
  if (::fstatat(dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return S_ISREG(st.st_mode);
}

Result<void> delete_file(int dir, const std::string& name) {
  // A link in the file's place is the user's entry now: it stays.
  if (is_link_at(dir, name)) return {};
  if (::unlinkat(dir, name.c_str(), 0) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

// Removes the folder only when every entry in it is a junk file. The whole listing is judged
// before anything goes, so a folder that stays keeps its junk files too.
Result<void> delete_folder(int dir, const std::string& name,
                           const policy::IgnorePatterns& patterns) {
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    const int err = errno;
    if (is_link_at(dir, name)) return {};  // a link in the folder's place stays
    return fail(CoreError::io_errno(err));
  }
  struct stat st {};
  if (::fstat(folder.get(), &st) == 0) {
    (void)::fchmod(folder.get(), files::writable_folder_mode(st.st_mode));
  }
  auto entries = files::list_dir(folder.get());
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    if (!wire::is_valid_utf8(e.name) || !patterns.matches(e.name)) return {};
    auto regular = is_regular(folder.get(), e);
    if (!regular) return std::unexpected(std::move(regular.error()));
    if (!*regular) return {};
  }
  for (const auto& e : *entries) {
    if (::unlinkat(folder.get(), e.name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(CoreError::io_errno(errno));
    }
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

// Applies the modes to the entry `name` of `dir` and, for a folder, below it: write permission
// taken away or given back, nothing else widened (files/modes.hpp); an empty file at 000 counts
// as new under `umask`.
Result<void> apply_read_only(int dir, const std::string& name, bool read_only, mode_t umask) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  const mode_t mode = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    // A placeholder with content keeps its 000.
    if (mode == 0 && st.st_size > 0) return {};
    const mode_t own = mode == 0 ? files::new_file_mode(umask) : mode;
    return files::chmod_at(dir, name,
                           read_only ? files::read_only_mode(own) : files::writable_file_mode(own));
  }
  if (!S_ISDIR(st.st_mode)) return {};
  // Writable and readable first, so the folder can be listed and its entries changed.
  auto opened = files::chmod_at(dir, name, files::writable_folder_mode(mode));
  if (!opened) return opened;
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(CoreError::io_errno(errno));
  auto entries = files::list_dir(folder.get());
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const auto& e : *entries) {
    if (e.name == ".zimbrel") continue;
    auto done = apply_read_only(folder.get(), e.name, read_only, umask);
    if (!done) return done;
  }
  if (::fchmod(folder.get(),
               read_only ? files::read_only_mode(mode) : files::writable_folder_mode(mode)) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

}  // namespace

Result<void> PlainFolderAdapter::delete_item(const store::Item& item) {
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto at = files::open_parent_beneath(root_, *path);
  Result<void> done;
  if (at) {
    ParentDance dance(at->dir.get(), needs_parent_dance(item));
    done = item.kind == store::ItemKind::File ? delete_file(at->dir.get(), at->name)
                                              : delete_folder(at->dir.get(), at->name, patterns_);
  } else {
    done = std::unexpected(std::move(at.error()));
  }
  if (!done && files::is_os_error(done.error(), ENOENT)) return {};
  return done;
}

Result<void> PlainFolderAdapter::set_read_only_item(const store::Item& item, bool read_only) {
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto at = files::open_parent_beneath(root_, *path);
  if (!at) return std::unexpected(std::move(at.error()));
  return apply_read_only(at->dir.get(), at->name, read_only, umask_);
}

}  // namespace zimbrel::core::local
