/*
 * Reaches entries below a root folder by walking the path one component at a time. The path is
 * first split and checked as text, then each folder is opened relative to the descriptor of the
 * one above it, so names already passed are not resolved again. The functions for opening, stat
 * and folder creation share this check and differ in how they treat the last component. The stat
 * helpers build on lstat_beneath and reduce its result to what a caller needs. chmod_at works
 * apart from the walk, on a folder descriptor and a name.
 */
#include "files/beneath.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "chunking/file_meta.hpp"

namespace zimbrel::core::files {
namespace {

using Components = std::vector<std::string>;

// O_PATH lets the walk pass through a folder that grants search but not read permission, since the
// descriptor only serves as the base of the next openat.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

CoreError outside(const std::filesystem::path& root, const std::filesystem::path& path) {
  return CoreError::invalid_input(
      fmt::format("path {} lies outside {}", path.native(), root.native()));
}

// The names of `p` split at '/', without empty and "." components.
std::vector<std::string_view> names_of(const std::string& p) {
  // The views point into `p`, so the string must outlive the result.
  std::vector<std::string_view> out;
  std::string_view rest = p;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view part = rest.substr(0, cut);
    // Without the npos case, cut + 1 would wrap to 0, `rest` would stay whole and the loop would
    // never end. "a//./b/" gives "a" and "b".
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (!part.empty() && part != ".") out.push_back(part);
  }
  return out;
}

// The components of `path` below `root`, each a plain name.
Result<Components> components_below(const std::filesystem::path& root,
                                    const std::filesystem::path& path) {
  const std::string& text = path.native();
  std::vector<std::string_view> names = names_of(text);
  std::size_t skip = 0;
  // A relative path skips the comparison with the root and keeps all its names.
  if (!text.empty() && text.front() == '/') {
    const std::vector<std::string_view> root_names = names_of(root.native());
    // An absolute path cannot be matched against a relative or empty root, nor can one with fewer
    // names than the root.
    if (root.native().empty() || root.native().front() != '/' || names.size() < root_names.size()) {
      return fail(outside(root, path));
    }
    // Whole names are compared, not a text prefix, so /srv/sync2 is not below /srv/sync. For root
    // /srv/sync, the path /srv/sync/a/b skips 2 names and leaves "a" and "b".
    for (std::size_t i = 0; i < root_names.size(); ++i) {
      if (names[i] != root_names[i]) return fail(outside(root, path));
    }
    skip = root_names.size();
  }
  Components out;
  for (std::size_t i = skip; i < names.size(); ++i) {
    // openat takes a C string, so a name with a NUL inside would be cut there and name another
    // entry. ".." is checked only past the root's own names, which have already matched as text.
    if (names[i] == ".." || names[i].find('\0') != std::string_view::npos) {
      return fail(outside(root, path));
    }
    out.emplace_back(names[i]);
  }
  return out;
}

// A failed O_NOFOLLOW folder open of a link reports ENOTDIR; name it ELOOP, which is what it is.
int folder_open_errno(int dir, const std::string& name, int err) {
  // O_DIRECTORY makes the kernel report ENOTDIR for a link and for a plain file alike; the lstat
  // tells the two apart. It affects only the reported error, so when it fails the first error
  // stands.
  if (err != ENOTDIR) return err;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return ELOOP;
  }
  return err;
}

Result<UniqueFd> open_root(const std::filesystem::path& root, int flags) {
  UniqueFd fd(::open(root.c_str(), flags | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno));
  return fd;
}

// Opens the folder named by the first `count` components, the last one with `last_flags`.
Result<UniqueFd> open_prefix(const std::filesystem::path& root, const Components& names,
                             std::size_t count, int last_flags) {
  // With no components the root is itself the result and must be open for reading; `last_flags`
  // then goes unused. Otherwise it is just the start of the walk.
  auto cur = open_root(root, count == 0 ? O_RDONLY : O_PATH);
  if (!cur) return cur;
  for (std::size_t i = 0; i < count; ++i) {
    const int flags = i + 1 == count ? last_flags : kWalkFlags;
    UniqueFd next(::openat(cur->get(), names[i].c_str(), flags));
    // `cur` still holds the parent here, which folder_open_errno needs to look the name up again.
    if (!next) return fail(CoreError::io_errno(folder_open_errno(cur->get(), names[i], errno)));
    *cur = std::move(next);
  }
  return cur;
}

}  // namespace

Result<UniqueFd> open_dir_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  auto names = components_below(root, path);
  if (!names) return std::unexpected(std::move(names.error()));
  return open_prefix(root, *names, names->size(), kFolderFlags);
}

Result<EntryAt> open_parent_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& path) {
  auto names = components_below(root, path);
  if (!names) return std::unexpected(std::move(names.error()));
  // The root itself has no parent that may be opened here, so a path such as "." is refused.
  if (names->empty()) return fail(CoreError::invalid_input("empty item path"));
  // For "a/b/c" this opens a/b and leaves "c" as the name. For a single name the count is 0 and
  // the root is the parent.
  auto dir = open_prefix(root, *names, names->size() - 1, kFolderFlags);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return EntryAt{std::move(*dir), std::move(names->back())};
}

Result<UniqueFd> open_file_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& path) {
  auto at = open_parent_beneath(root, path);
  if (!at) return std::unexpected(std::move(at.error()));
  // O_NONBLOCK: a pipe put in the file's place must not block the open.
  UniqueFd fd(
      ::openat(at->dir.get(), at->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(CoreError::io_errno(errno));
  // The type is read from the open descriptor, not from the name, so it describes the very file
  // that is returned even if the name has since been given to another.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io_errno(errno));
  if (S_ISDIR(st.st_mode)) return fail(CoreError::io_errno(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(CoreError::io_errno(EINVAL));
  // O_NONBLOCK was only needed for the open; it is cleared so that the caller gets an ordinary
  // descriptor.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return fd;
}

Result<struct stat> lstat_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path) {
  auto names = components_below(root, path);
  if (!names) return std::unexpected(std::move(names.error()));
  struct stat st {};
  // The root is described through its own descriptor, as there is no name below it to look up.
  // O_PATH is enough for fstat and needs no read permission on the folder.
  if (names->empty()) {
    auto dir = open_root(root, O_PATH);
    if (!dir) return std::unexpected(std::move(dir.error()));
    if (::fstat(dir->get(), &st) != 0) return fail(CoreError::io_errno(errno));
    return st;
  }
  // The parent is opened with kWalkFlags, not kFolderFlags, so an entry can be described even in a
  // folder that may be searched but not listed.
  auto dir = open_prefix(root, *names, names->size() - 1, kWalkFlags);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (::fstatat(dir->get(), names->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  return st;
}

std::optional<LocalStat> local_stat_from(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::nullopt;
  const common::FileMeta meta = common::file_meta_from_stat(st);
  return LocalStat{
      .file_id = meta.file_id,
      .size = meta.size,
      .mtime = meta.mtime,
      .allocated = meta.allocated,
      .is_dir = meta.is_dir,
  };
}

std::optional<LocalStat> stat_local_beneath(const std::filesystem::path& root,
                                            const std::filesystem::path& path) {
  auto st = lstat_beneath(root, path);
  // The reason is lost here; a caller that must tell a missing entry from a forbidden one asks
  // refused_beneath.
  if (!st) return std::nullopt;
  return local_stat_from(*st);
}

bool refused_beneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto st = lstat_beneath(root, path);
  // A missing entry (ENOENT) or a link on the way (ELOOP) gives false, as does a successful lstat.
  return !st && is_permission_error(st.error());
}

Result<UniqueFd> make_dirs_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& path) {
  auto names = components_below(root, path);
  if (!names) return std::unexpected(std::move(names.error()));
  auto cur = open_root(root, names->empty() ? O_RDONLY : O_PATH);
  if (!cur) return cur;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    const int flags = i + 1 == names->size() ? kFolderFlags : kWalkFlags;
    UniqueFd next(::openat(cur->get(), name.c_str(), flags));
    // Opening comes first, so existing folders cost no mkdir. EEXIST means someone else made the
    // entry in between; the second open then decides whether it is a folder. Folders already made
    // stay when a later component fails.
    if (!next && errno == ENOENT) {
      if (::mkdirat(cur->get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        return fail(CoreError::io_errno(errno));
      }
      next.reset(::openat(cur->get(), name.c_str(), flags));
    }
    // errno comes from whichever openat ran last, so nothing that may change it can go between
    // that call and this line.
    if (!next) return fail(CoreError::io_errno(folder_open_errno(cur->get(), name, errno)));
    *cur = std::move(next);
  }
  return cur;
}

Result<void> chmod_at(int dir, const std::string& name, mode_t mode) {
  // An O_PATH descriptor opens whatever the entry's own mode, and names the entry itself.
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(CoreError::io_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(CoreError::io_errno(errno));
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a link has to be turned away
  // here.
  if (S_ISLNK(st.st_mode)) return fail(CoreError::io_errno(ELOOP));
  // fchmod refuses O_PATH descriptors; the descriptor's /proc entry reaches the same inode.
  const std::string proc = fmt::format("/proc/self/fd/{}", fd.get());
  if (::chmod(proc.c_str(), mode) == 0) return {};
  // Only ENOENT is taken to mean that /proc is not there; any other error is the real answer of
  // the chmod.
  if (errno != ENOENT) return fail(CoreError::io_errno(errno));
  // No /proc: open the entry itself, which its mode may forbid.
  UniqueFd opened(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!opened) return fail(CoreError::io_errno(errno));
  if (::fchmod(opened.get(), mode) != 0) return fail(CoreError::io_errno(errno));
  return {};
}

}  // namespace zimbrel::core::files
