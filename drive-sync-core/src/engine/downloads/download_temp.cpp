/*
 * Names a download's temp file and moves an earlier attempt's file aside for reuse, with every
 * file operation resolved beneath the sync root.
 */
#include "engine/downloads/download_temp.hpp"

#include "files/beneath.hpp"
#include "files/fresh_file.hpp"
#include "files/no_replace.hpp"

namespace zimbrel::core::engine {

std::string download_temp_name(std::int64_t item_id) { return std::to_string(item_id); }

std::optional<std::filesystem::path> partial_path(const std::filesystem::path& root,
                                                  const std::filesystem::path& temp) {
  std::filesystem::path partial = temp;
  partial.replace_extension("partial");
  // The rename below does not replace an existing file, so an older partial file has to go first
  // or the move would fail. It is gone even when there turns out to be no temp file to move.
  remove_download_file(root, partial);
  auto at = files::open_parent_beneath(root, temp);
  if (!at) return std::nullopt;
  // Both names lie in the one folder just opened; nothing between them is walked again.
  auto moved =
      files::rename_noreplace(at->dir.get(), at->name, at->dir.get(), partial.filename().native());
  if (!moved) return std::nullopt;
  return partial;
}

void remove_download_file(const std::filesystem::path& root, const std::filesystem::path& path) {
  (void)files::remove_file_beneath(root, path);
}

}  // namespace zimbrel::core::engine
