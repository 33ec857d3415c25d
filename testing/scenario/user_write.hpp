// One write of a user's program into a file that already exists, for the model to record.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zimbrel::scenario {

// What the file that a write went into held before and after it.
struct Written {
  std::string before;
  std::string after;
};

// Where a write goes, from what the file it goes into holds: an append or a patch of the middle
// places itself in the file it opened, not in one the caller read earlier.
using Placement = std::function<off_t(std::string_view held)>;

// Writes `bytes` at `at` into the regular file now at `path`, as its owner's program would: a
// file its owner may not write (a freed file, mode 000) refuses it with EACCES, even to a harness
// that runs as root. The file is read through the same descriptor, so what is recorded is the
// file the bytes went into, whatever stood at `path` when the caller last looked. None (errno
// set) when the write was refused or failed.
std::optional<Written> user_write(const std::filesystem::path& path, std::string_view bytes,
                                  const Placement& at);
std::optional<Written> user_write(const std::filesystem::path& path, std::string_view bytes,
                                  off_t offset);

// Cuts the regular file now at `path` to `size` bytes (a longer file only), read and cut through
// one descriptor as user_write does.
std::optional<Written> user_truncate(const std::filesystem::path& path, std::size_t size);

// Writes all of `bytes` at `offset` of the open file `fd`; false (errno set) on a failed write.
bool pwrite_all(int fd, std::string_view bytes, off_t offset);

}  // namespace zimbrel::scenario
