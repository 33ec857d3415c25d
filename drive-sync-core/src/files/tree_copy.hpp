#pragma once

// Copies that never replace and never follow a link: every new entry is created exclusively
// (O_EXCL, mkdir), so a name that appeared meanwhile fails with Io EEXIST and stays as it was.
// Each copied file and folder is fsynced before the call returns; the caller syncs the folder
// that holds the top of the copy before it removes the source.

#include <cstdint>
#include <filesystem>
#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// Copies the content and permission bits of the open regular file `source` into a new file
// `to_name` of the open folder `to_dir`. A partial copy is removed when the copy fails.
Result<void> copy_file_contents(int source, int to_dir, const std::string& to_name);

// The same for the entry `name` of the open folder `dir`. Its type is checked before it is
// opened, so a pipe never blocks the call: anything but a regular file fails with Io
// ("cannot copy {name}: not a regular file").
Result<void> copy_file_exclusive(int dir, const std::string& name, int to_dir,
                                 const std::string& to_name);

// Copies the folder `name` of `dir` to a new folder `to_name` of `to_dir` with everything in
// it: folders as folders with their permission bits (writable for their owner), regular files
// with their content and permission bits, symbolic links as links with the same target (never
// followed). A pipe, device or socket fails the call, as
// does a folder nested deeper than kMaxTreeDepth levels below the top (`depth` 0):
// InvalidInput "folder nesting too deep". The first failure ends the copy; what was copied so
// far stays.
Result<void> copy_folder_tree_at(int dir, const std::string& name, int to_dir,
                                 const std::string& to_name, std::uint32_t depth = 0);

// copy_folder_tree_at for the folder `source` below `source_root` into the new folder
// `destination` below `destination_root` (see beneath.hpp); the destination's missing parents
// are created. The destination's parent is fsynced too.
Result<void> copy_folder_tree(const std::filesystem::path& source_root,
                              const std::filesystem::path& source,
                              const std::filesystem::path& destination_root,
                              const std::filesystem::path& destination, std::uint32_t depth = 0);

}  // namespace zimbrel::core::files
