// When an entry was made, as the file system keeps it: a folder's inode number is soon given to
// the next folder made after it is deleted, its birth time is not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zimbrel::core::files {

// The birth time of the entry `name` of the open folder `dir` (the link itself, never followed),
// in nanoseconds since 1970, while it still has the inode `inode` the caller read; none where the
// file system keeps none, the entry cannot be read, or another entry stands there now.
std::optional<std::int64_t> birth_time_at(int dir, const char* name, std::uint64_t inode);

// The same for the entry `path` below `root`, reached as beneath.hpp reaches it.
std::optional<std::int64_t> birth_time_beneath(const std::filesystem::path& root,
                                               const std::filesystem::path& path,
                                               std::uint64_t inode);

}  // namespace zimbrel::core::files
