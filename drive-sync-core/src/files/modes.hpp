// The modes the engine gives entries of the sync root. It never widens what the user allowed:
// a new entry gets the usual creation mode under the umask, an existing one keeps its own, and
// read-only or writable again only takes away or gives back write permission.
#pragma once

#include <sys/types.h>

#include <string>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// The mode of a new file or folder, as open(0666) and mkdir(0777) make them under `umask`.
constexpr mode_t new_file_mode(mode_t umask) { return 0666 & ~umask; }
constexpr mode_t new_folder_mode(mode_t umask) { return 0777 & ~umask; }

// An entry of a read-only space: its permission bits without any write bit.
constexpr mode_t read_only_mode(mode_t mode) { return mode & 0555; }

// A read-only entry made writable again: a file gets the owner's read and write bits and keeps
// the execute bits it has (0444 gives 0644, 0555 gives 0755, 0400 gives 0600), a folder gets the
// owner's bits (0555 gives 0755, 0500 gives 0700); nobody else gains anything.
constexpr mode_t writable_file_mode(mode_t mode) { return (mode & 0777) | 0600; }
constexpr mode_t writable_folder_mode(mode_t mode) { return (mode & 0777) | 0700; }

// Makes the entry `name` of the open folder `dir` writable as above, never following it: a
// folder by writable_folder_mode, a regular file by writable_file_mode (one at 000 gets the mode
// of a new file under the process's umask); other entries are left alone. Failures are Io.
Result<void> make_writable_at(int dir, const std::string& name);

// The process's umask, read without changing it (/proc/self/status), so no thread ever sees
// another value; where that cannot be read, by setting and restoring it, which is safe only
// before other threads start.
mode_t process_umask();

}  // namespace zimbrel::core::files
