#pragma once

#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// Moves the entry `name` of the open folder `parent` (a folder of a read-only space, kept
// without write bits) to `to_name` in the open folder `to_dir`: `parent` is made writable for
// the step and read-only afterwards, a folder entry is made writable throughout
// (make_tree_writable_at), a file writable (make_writable_at, modes.hpp); these mode changes never
// fail the move and never follow a link. The rename never replaces (rename_noreplace: an occupied
// name fails with Io EEXIST). After the rename both folders are fsynced, so the move is durable
// before the caller commits anything that relies on it; a failed sync is returned although the
// entry has moved.
Result<void> move_out_of_read_only(int parent, const std::string& name, bool is_folder, int to_dir,
                                   const std::string& to_name);

}  // namespace zimbrel::core::files
