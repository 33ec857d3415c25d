#include "local/plain_folder_adapter.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "files/beneath.hpp"
#include "files/modes.hpp"
#include "files/no_replace.hpp"
#include "local/leftovers.hpp"
#include "local/parent_dance.hpp"
#include "local/placeholder.hpp"
#include "store/item_path.hpp"

namespace zimbrel::core::local {
namespace {

using files::UniqueFd;
using store::ItemKind;

constexpr const char* kIdentityVariantText =
    "PlainFolderAdapter works on paths; the engine calls the *_item variants";

// A file's own mode; one at 000 (nothing a user keeps) counts as new.
mode_t file_mode_or_new(mode_t current, mode_t umask) {
  return (current & 0777) == 0 ? files::new_file_mode(umask) : current & 07777;
}

// The mode of a file whose read-only state is set anew: its own, write permission taken away
// or given back.
mode_t changed_file_mode(const store::Item& item, mode_t current) {
  return item.read_only ? files::read_only_mode(current) : files::writable_file_mode(current);
}
mode_t changed_folder_mode(const store::Item& item, mode_t current) {
  return item.read_only ? files::read_only_mode(current) : files::writable_folder_mode(current);
}

}  // namespace

PlainFolderAdapter::PlainFolderAdapter(std::filesystem::path root, mode_t umask)
    : root_(std::move(root)), umask_(umask), patterns_(policy::builtin_exclusion_patterns({})) {}

Result<void> PlainFolderAdapter::make_folder(const std::filesystem::path& path,
                                             const store::Item& item) {
  auto parent = files::make_dirs_beneath(root_, path.parent_path());
  if (!parent) return std::unexpected(std::move(parent.error()));
  const std::string name = path.filename().native();
  ParentDance dance(parent->get(), needs_parent_dance(item));
  const bool made = ::mkdirat(parent->get(), name.c_str(), 0777) == 0;
  if (!made && errno != EEXIST) return fail(CoreError::io_errno(errno));
  // Opened without following: a link standing at the name fails here.
  auto folder = files::open_dir_beneath(root_, path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // A folder already there keeps the mode the user gave it.
  mode_t mode = files::new_folder_mode(umask_);
  struct stat st {};
  if (!made) {
    if (::fstat(folder->get(), &st) != 0) return fail(CoreError::io_errno(errno));
    mode = st.st_mode & 07777;
  }
  if (::fchmod(folder->get(), changed_folder_mode(item, mode)) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

Result<void> PlainFolderAdapter::materialize_item(const store::Item& item) {
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (item.kind == ItemKind::File) return create_placeholder_file(root_, *path, item, umask_);
  return make_folder(*path, item);
}

Result<void> PlainFolderAdapter::update_item(const store::Item& item) {
  if (item.kind == ItemKind::Folder) return materialize_item(item);
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  if (item.local_state == store::LocalState::Placeholder) {
    return create_placeholder_file(root_, *path, item, umask_);
  }
  auto at = files::open_parent_beneath(root_, *path);
  struct stat st {};
  Result<void> done;
  if (!at) {
    done = std::unexpected(std::move(at.error()));
  } else if (::fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    done = fail(CoreError::io_errno(errno));
  } else {
    done = files::chmod_at(at->dir.get(), at->name,
                           changed_file_mode(item, file_mode_or_new(st.st_mode, umask_)));
  }
  if (!done && files::is_os_error(done.error(), ENOENT)) return {};
  return done;
}

Result<void> PlainFolderAdapter::identity_variant_1(const store::Item&) {
  return fail(CoreError::platform_adapter(kIdentityVariantText));
}
Result<void> PlainFolderAdapter::identity_variant_2(const store::Item&) {
  return fail(CoreError::platform_adapter(kIdentityVariantText));
}
Result<void> PlainFolderAdapter::identity_variant_3(const store::Item&) {
  return fail(CoreError::platform_adapter(kIdentityVariantText));
}
Result<void> PlainFolderAdapter::identity_variant_4(const store::Item&) {
  return fail(CoreError::platform_adapter(kIdentityVariantText));
}

Result<void> PlainFolderAdapter::reserved_operation(std::string_view, std::string_view) {
  return {};
}

Result<void> PlainFolderAdapter::move_item(const store::Item& item, std::string_view old_path) {
  auto from = store::relative_item_path(root_, std::filesystem::path(old_path));
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = store::relative_item_path(root_, item.path);
  if (!to) return std::unexpected(std::move(to.error()));
  if (*from == *to) return {};

  // The target's folders are made only for a source that is there: a move that cannot happen
  // leaves no folder behind.
  Result<void> moved;
  auto from_at = files::open_parent_beneath(root_, *from);
  struct stat st {};
  if (!from_at) {
    moved = std::unexpected(std::move(from_at.error()));
  } else if (::fstatat(from_at->dir.get(), from_at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    moved = fail(CoreError::io_errno(errno));
  } else {
    auto to_dir = files::make_dirs_beneath(root_, to->parent_path());
    if (!to_dir) return std::unexpected(std::move(to_dir.error()));
    const bool dance = needs_parent_dance(item);
    ParentDance source_dance(from_at->dir.get(), dance);
    ParentDance target_dance(to_dir->get(), dance);
    moved = files::rename_noreplace(from_at->dir.get(), from_at->name, to_dir->get(),
                                    to->filename().native());
  }
  if (moved || !files::is_os_error(moved.error(), ENOENT)) return moved;
  // The source is gone: the move happened already, or only a placeholder is made afresh. Content
  // of this device (a file not a Placeholder, a folder's entries) went elsewhere with the user's
  // own move, which the scan finds by its file id; a placeholder here would stand for it as zeros.
  if (files::lstat_beneath(root_, *to)) return {};
  if (item.kind != ItemKind::File || item.local_state != store::LocalState::Placeholder) return {};
  return materialize_item(item);
}

Result<void> PlainFolderAdapter::install_file_item(const store::Item& item,
                                                   const std::filesystem::path& source,
                                                   std::optional<mode_t> mode_if_new) {
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  auto dir = files::make_dirs_beneath(root_, path->parent_path());
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The source lies below the root too (the engine's tmp or staged folder): reached from the
  // root down, so that a link on the way cannot swap a foreign file in.
  auto from = files::open_parent_beneath(root_, source);
  if (!from) return std::unexpected(std::move(from.error()));
  // A new version keeps the mode of the file it replaces; a new file, or one in place of a
  // placeholder (000), gets the one the caller gives or the usual one under the umask.
  mode_t mode = mode_if_new ? *mode_if_new & 0777 : files::new_file_mode(umask_);
  struct stat old {};
  if (::fstatat(dir->get(), path->filename().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode) && (old.st_mode & 0777) != 0) {
    mode = old.st_mode & 0777;
  }
  if (item.read_only) mode = files::read_only_mode(mode);
  {
    UniqueFd fd(::openat(from->dir.get(), from->name.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(CoreError::io_errno(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io_errno(errno));
    if (!S_ISREG(st.st_mode)) return fail(CoreError::io_errno(EINVAL));
    (void)set_state_xattr(fd.get(), kHydratedState);
    if (::fchmod(fd.get(), mode) != 0) return fail(CoreError::io_errno(errno));
  }
  ParentDance dance(dir->get(), needs_parent_dance(item));
  const std::string name = path->filename();
  // Nothing at the name (a file arriving whole): what the user saves there meanwhile is never
  // replaced; the install fails (EEXIST) and the scan keeps the user's file first.
  struct stat there {};
  if (::fstatat(dir->get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return files::rename_noreplace(from->dir.get(), from->name, dir->get(), name);
  }
  if (::renameat(from->dir.get(), from->name.c_str(), dir->get(), name.c_str()) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return {};
}

Result<void> PlainFolderAdapter::dehydrate_item(const store::Item& item) {
  if (item.kind == ItemKind::Folder) return {};
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  return create_placeholder_file(root_, *path, item, umask_);
}

Result<EvictionOutcome> PlainFolderAdapter::evict_item(const store::Item& item, std::string_view) {
  auto done = dehydrate_item(item);
  if (!done) return std::unexpected(std::move(done.error()));
  return EvictionOutcome::Evicted;
}

Result<EvictionOutcome> PlainFolderAdapter::eviction_outcome(const store::Item& item,
                                                             std::string_view) {
  if (item.kind == ItemKind::Folder) return EvictionOutcome::Evicted;
  auto path = store::relative_item_path(root_, item.path);
  if (!path) return std::unexpected(std::move(path.error()));
  // Our placeholder stands there: the free happened. The synced file still there, or whatever
  // the user made of it since, is content that was not freed.
  if (is_unwritten_placeholder(root_, *path, item.size, item.modified_at)) {
    return EvictionOutcome::Evicted;
  }
  return EvictionOutcome::Declined;
}

Result<void> PlainFolderAdapter::finish_eviction(std::string_view) { return {}; }

Result<void> PlainFolderAdapter::pin_changed_item(const store::Item&, store::Pin) { return {}; }

Result<std::shared_ptr<FolderAdapter>> open_plain_adapter(const std::filesystem::path& sync_root,
                                                          mode_t umask) {
  std::error_code ec;
  std::filesystem::create_directories(sync_root, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  // Below the root nothing is followed: a ".zimbrel" link fails.
  auto tmp = files::make_dirs_beneath(sync_root, std::filesystem::path(".zimbrel") / "tmp");
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  // It holds new versions while they download and copies of files handed over: nobody else's.
  // A file system without modes refuses the change, and its files are open to all anyway.
  auto own = files::open_dir_beneath(sync_root, ".zimbrel");
  if (!own) return std::unexpected(std::move(own.error()));
  (void)::fchmod(own->get(), 0700);
  return std::make_shared<PlainFolderAdapter>(sync_root, umask);
}

}  // namespace zimbrel::core::local
