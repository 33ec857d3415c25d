#pragma once

#include <filesystem>
#include <string>

namespace zimbrel::core::engine {

// The staging folder of edits an adapter off paths hands over, relative to the sync root:
// ".zimbrel/staged". A staged row's file is the entry of that name in it.
std::filesystem::path staged_path();

// The same folder joined to the sync root.
std::filesystem::path staged_dir(const std::filesystem::path& sync_root);

// Whether a staged row's file name is one plain component of that folder (a row names no
// other path).
bool plain_staged_name(const std::string& name);

}  // namespace zimbrel::core::engine
