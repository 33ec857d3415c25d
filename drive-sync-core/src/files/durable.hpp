#pragma once

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// fsync of an open file or folder (not an O_PATH descriptor). A folder is synced so that an
// entry created, renamed or removed in it survives a power loss; Io on failure.
Result<void> sync_fd(int fd);

}  // namespace zimbrel::core::files
