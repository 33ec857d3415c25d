#pragma once

#include <filesystem>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// fsync of an open file or folder (not an O_PATH descriptor). A folder is synced so that an
// entry created, renamed or removed in it survives a power loss; Io on failure.
Result<void> sync_fd(int fd);

// fsyncs every folder that holds `path` below `root` (see beneath.hpp): its parent, that
// folder's parent, and so on up to `root` itself. After folders were created at `path`, their
// entries then survive a power loss as well as what is put inside them.
Result<void> sync_parents_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& path);

}  // namespace zimbrel::core::files
