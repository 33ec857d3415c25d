#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zimbrel::core::files {

// Folder levels below the top that the tree walks (modes, copies, removal) go into.
inline constexpr std::uint32_t kMaxTreeDepth = 512;

// Makes the folder `name` of the open folder `dir` writable throughout (make_writable_at of
// modes.hpp: 0555 folders become 0755, 0444 and 0555 files 0644, 0700 stays 0700), down to
// kMaxTreeDepth levels below `depth` (deeper folders stay as they are). Links, devices, pipes and
// sockets are left alone and never followed. Best effort: a mode that cannot be set is passed over,
// a folder that cannot be listed ends that branch, nothing is reported.
void make_tree_writable_at(int dir, const std::string& name, std::uint32_t depth = 0);

// The same for the folder at `path` below `root` (see beneath.hpp); the root itself when `path`
// names no component.
void make_tree_writable(const std::filesystem::path& root, const std::filesystem::path& path,
                        std::uint32_t depth = 0);

}  // namespace zimbrel::core::files
