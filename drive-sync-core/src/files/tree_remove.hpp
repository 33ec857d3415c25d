#pragma once

#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// Removes the entry `name` of the open folder `dir` and, for a folder, everything in it; links
// are removed, never followed. Folders must allow the removal (make_tree_writable_at first). A
// folder nested deeper than kMaxTreeDepth levels fails with InvalidInput "folder nesting too
// deep"; the first failure ends the removal (Io), what was removed stays removed.
Result<void> remove_tree_at(int dir, const std::string& name);

}  // namespace zimbrel::core::files
