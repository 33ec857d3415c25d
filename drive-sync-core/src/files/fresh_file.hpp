#pragma once

// Files the engine writes below the sync root for itself (downloads being assembled), made so
// that nothing in their place is ever followed: see beneath.hpp for the paths taken.

#include <filesystem>

#include "chunking/unique_fd.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::files {

// Removes the entry `path` names below `root` unless it is a folder: a file, or a link itself
// (never what it points to). Io ENOENT when nothing is there, EISDIR for a folder.
Result<void> remove_file_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& path);

// A new empty regular file at `path`, opened for writing: its folder and the missing ones above
// it are made as make_dirs_beneath does, whatever file or link was in its place is removed, and
// the file is created with O_EXCL (mode 0666 before the umask), so an entry that appears
// meanwhile fails with EEXIST instead of being written through.
Result<common::UniqueFd> create_fresh_file_beneath(const std::filesystem::path& root,
                                                   const std::filesystem::path& path);

}  // namespace zimbrel::core::files
