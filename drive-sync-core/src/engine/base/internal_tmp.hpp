#pragma once

#include <filesystem>

namespace zimbrel::core::engine {

// The engine's private temporary folder, relative to the sync root: ".zimbrel/tmp". Downloads
// assemble their files there, named by the item id (download_temp.hpp).
std::filesystem::path internal_tmp_path();

// The same folder joined to the sync root.
std::filesystem::path internal_tmp_dir(const std::filesystem::path& sync_root);

}  // namespace zimbrel::core::engine
