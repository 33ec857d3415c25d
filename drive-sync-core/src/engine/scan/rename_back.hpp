// Putting a moved entry back where its row says it stands.
#pragma once

#include <filesystem>

#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Renames the entry at `new_abs` to `old_abs` (both below `sync_root`), never replacing what
// stands there: EEXIST then, ENOENT when the old place's folder is gone. Read-only folders on
// either side are opened for the step and closed again.
Result<void> rename_back(const std::filesystem::path& sync_root,
                         const std::filesystem::path& new_abs,
                         const std::filesystem::path& old_abs);

}  // namespace zimbrel::core::engine
