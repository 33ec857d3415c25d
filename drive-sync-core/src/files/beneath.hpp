#pragma once

// Access to entries below the sync root that never follows a symbolic link. The root itself is
// opened as given (a link to it is the user's choice); every component below it is opened with
// O_NOFOLLOW from the folder above, so a link on the way fails with Io (ELOOP) and nothing
// outside the root is ever reached.
//
// A `path` here is either relative to `root` or absolute and beginning with `root`'s
// components; empty and "." components are skipped. A ".." component, a NUL byte or an absolute
// path outside the root fails with InvalidInput "path {} lies outside {}" before any system
// call. System failures are Io with the errno.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "chunking/unique_fd.hpp"
#include "values/core_error.hpp"
#include "values/local_stat.hpp"

namespace zimbrel::core::files {

using common::UniqueFd;

// A folder opened for listing: never through a link.
inline constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Whether `e` is an Io error with the system error `err`.
inline bool is_os_error(const CoreError& e, int err) {
  const IoError* io = e.io_error();
  return io != nullptr && io->os_error == err;
}

// Whether `e` is a refusal for lack of permission (EACCES or EPERM).
inline bool is_permission_error(const CoreError& e) {
  return is_os_error(e, EACCES) || is_os_error(e, EPERM);
}

// The folder at `path` opened for reading (listing, fchmod); the root itself when `path` names
// no component below it.
Result<UniqueFd> open_dir_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

// The regular file at `path`, opened read-only. A link fails with ELOOP, a folder with EISDIR,
// any other type with EINVAL; the open never blocks on a pipe.
Result<UniqueFd> open_file_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// lstat of `path`: a final link is described, not followed.
Result<struct stat> lstat_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

// The LocalStat of what an lstat described: a regular file or a folder, nothing for anything
// else.
std::optional<LocalStat> local_stat_from(const struct stat& st);

// `stat_local` without following any link: a regular file or a folder, or nothing for
// anything else (a link at the end or on the way included) and for every failure.
std::optional<LocalStat> stat_local_beneath(const std::filesystem::path& root,
                                            const std::filesystem::path& path);

// Whether reaching `path` or reading its metadata is refused for lack of permission: what
// stands there cannot be told, so it is never to be taken for gone.
bool refused_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// The folder holding the entry that `path` names, and the entry's name.
struct EntryAt {
  UniqueFd dir;  // opened for reading, so it can be listed and fchmod-ed
  std::string name;
};

// The parent of `path` opened as open_dir_beneath does. `path` must name at least one component
// below the root, else InvalidInput "empty item path".
Result<EntryAt> open_parent_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& path);

// Creates the folder at `path` and every missing folder above it below the root (0777 before
// the umask); existing folders are fine. Gives the folder opened as open_dir_beneath does. A
// non-folder on the way fails (ENOTDIR, or ELOOP for a link).
Result<UniqueFd> make_dirs_beneath(const std::filesystem::path& root,
                                   const std::filesystem::path& path);

// chmod of the entry `name` of the folder `dir`, never following it: a link fails with ELOOP.
// Works also on a file whose own mode forbids opening it (a placeholder at 000).
Result<void> chmod_at(int dir, const std::string& name, mode_t mode);

}  // namespace zimbrel::core::files
