// Putting a moved entry back where its row says it stands.
#pragma once

#include <filesystem>
#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Renames the entry at `new_abs` to `old_abs` (both below `sync_root`), never replacing what
// stands there: EEXIST then, ENOENT when the old place's folder is gone. Read-only folders on
// either side are opened for the step and closed again.
Result<void> rename_back(const std::filesystem::path& sync_root,
                         const std::filesystem::path& new_abs,
                         const std::filesystem::path& old_abs);

// What the user is told when an entry holding online-only files, moved to another space, went
// back: both paths relative to the sync root.
std::string put_back_text(const std::filesystem::path& moved_rel,
                          const std::filesystem::path& back_rel);

}  // namespace zimbrel::core::engine
