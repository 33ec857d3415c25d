#pragma once

#include <filesystem>
#include <span>
#include <string>

namespace zimbrel::core::engine {

// Deletes the staged copies named `names` from the sync root's staging folder, in order. Only
// a plain one-component name is touched, and neither the folder nor the name is followed when
// it is a link; a name that is missing or cannot be removed is passed over (the staged-file
// maintenance finds it later). The staged rows are the caller's business.
void remove_staged_files(const std::filesystem::path& sync_root,
                         std::span<const std::string> names);

}  // namespace zimbrel::core::engine
