#pragma once

#include <filesystem>
#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// Renames the entry `from_name` of the folder `from_dir` to `to_name` in `to_dir`, but never
// over an existing entry: an occupied name fails with Io EEXIST and both entries stay as they
// were. A missing source fails with ENOENT, also when the name is occupied. Neither name is
// followed when it is a link. Uses renameat2 with RENAME_NOREPLACE; where the file system
// refuses the flag (EINVAL, ENOSYS) it checks that the source exists and the name is free and
// then renames plainly, the best such a file system allows.
Result<void> rename_noreplace(int from_dir, const std::string& from_name, int to_dir,
                              const std::string& to_name);

// The same for two paths below `root` (see beneath.hpp), each parent opened without following
// a link.
Result<void> rename_noreplace_beneath(const std::filesystem::path& root,
                                      const std::filesystem::path& from,
                                      const std::filesystem::path& to);

// The fallback alone, for its tests: the checks and a plain rename.
Result<void> rename_checked_plain(int from_dir, const std::string& from_name, int to_dir,
                                  const std::string& to_name);

}  // namespace zimbrel::core::files
