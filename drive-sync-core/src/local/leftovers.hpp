// Entries an earlier page left in the sync root before its transaction failed: placeholders the
// engine made (mode 000 and the "placeholder" state attribute) and folders holding nothing but
// those. They are the engine's own, not the user's, and may be replaced or reused.
#pragma once

#include <cstdint>
#include <filesystem>

#include "values/timestamp.hpp"

namespace zimbrel::core::local {

// Whether the entry at `path` (below `root`, no link followed on the way or at the end) is a
// placeholder of the engine of `size` bytes and modification time `mtime`: a regular file with
// mode 000 (so never written to by its owner) and the state attribute "placeholder". Any
// failure, a file system without attributes included, answers false.
bool is_leftover_placeholder(const std::filesystem::path& root, const std::filesystem::path& path,
                             std::uint64_t size, Micros mtime);

// Whether the entry at `path` is a folder that holds only such placeholders (of any size and
// time) and folders of the same kind, down to 64 levels; an empty folder is one. Any failure
// answers false.
bool is_leftover_folder(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zimbrel::core::local
