#pragma once

// The temporary files of a download, in the sync root's private tmp folder: the file being
// assembled, named by the item id, and the previous attempt's file beside it with the extension
// "partial". Paths here are relative to the sync root (or absolute below it) and are reached
// without following any link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zimbrel::core::engine {

// The item id in decimal, with a leading "-" for a negative id, no extension.
std::string download_temp_name(std::int64_t item_id);

// Keeps the previous attempt's bytes for reuse: removes the file at the temp path with its
// extension set to "partial" (errors ignored), then renames the temp file onto that name. The
// partial path when the rename succeeded; none when it failed, for instance because no earlier
// file exists.
std::optional<std::filesystem::path> partial_path(const std::filesystem::path& root,
                                                  const std::filesystem::path& temp);

// Removes a download file (a link in its place is removed, not followed); errors ignored.
void remove_download_file(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zimbrel::core::engine
