/*
 * Matches an entry found under a new name or place to a stored row, using evidence that outlasts a
 * rename: size and time, placeholder mark, inode, birth time. Files are judged by their own entry,
 * folders by birth time or by the placeholders inside them. A failed store read is returned as an
 * error, not as a mismatch.
 */
#include "engine/scan/same_file.hpp"

#include "files/beneath.hpp"
#include "local/leftovers.hpp"
#include "local/placeholder.hpp"
#include "store/folder_births.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/subtree.hpp"

namespace zimbrel::core::engine {

bool is_rows_file(const std::filesystem::path& root, const store::ItemRow& row,
                  const std::filesystem::path& path, std::uint64_t size, Micros mtime) {
  // The sign is tested before the cast: a stored -1 would turn into a huge unsigned size.
  if (!row.local_size || *row.local_size < 0 ||
      static_cast<std::uint64_t>(*row.local_size) != size) {
    return false;
  }
  if (row.local_mtime && *row.local_mtime == mtime) return true;
  return local::is_unwritten_placeholder(root, path, size, row.mtime);
}

Result<bool> is_rows_placeholder(store::Connection& conn, const std::filesystem::path& root,
                                 const store::ItemRow& row, const std::filesystem::path& path) {
  if (row.kind != store::ItemKind::File || row.local_state == store::LocalState::Hydrated ||
      !row.file_id || !local::has_placeholder_mark(root, path)) {
    return false;
  }
  // The row's own id is passed along so that its own hold on the inode does not count against it.
  auto other = store::other_item_by_file_id(conn, static_cast<std::uint64_t>(*row.file_id), row.id);
  if (!other) return std::unexpected(std::move(other.error()));
  return !other->has_value();
}

namespace {
// Placeholder files of a folder's subtree looked for in a folder met by its inode.
constexpr std::int64_t kFolderEvidenceFiles = 64;
}  // namespace

Result<bool> holds_rows_placeholders(store::Connection& conn, const std::filesystem::path& root,
                                     const store::ItemRow& row, const std::filesystem::path& path) {
  auto top = store::item_path(conn, row.id);
  if (!top) return std::unexpected(std::move(top.error()));
  auto ids = store::subtree_placeholder_files(conn, row.id, kFolderEvidenceFiles);
  if (!ids) return std::unexpected(std::move(ids.error()));
  for (const std::int64_t id : *ids) {
    auto file = store::load_item(conn, id);
    if (!file) return std::unexpected(std::move(file.error()));
    if (!*file) continue;
    auto at = store::item_path(conn, id);
    if (!at) return std::unexpected(std::move(at.error()));
    // With the row at A/B, its file at A/B/c/d and the folder now at /r/X, this gives /r/X/c/d.
    const std::filesystem::path there = path / at->lexically_relative(*top);
    const auto st = files::stat_local_beneath(root, there);
    if (!st || st->is_dir) continue;
    // A recorded inode decides alone: a marked file with a different inode is no evidence.
    if ((*file)->file_id ? store::stored_file_id(st->file_id) == (*file)->file_id
                         : local::has_placeholder_mark(root, there)) {
      return true;
    }
  }
  // Also the answer when the subtree lists no placeholder files at all.
  return false;
}

Result<bool> may_be_rows_folder(store::Connection& conn, const store::ItemRow& row,
                                std::optional<std::int64_t> birth) {
  if (!birth || !row.file_id) return true;
  auto kept = store::folder_birth(conn, row.id, *row.file_id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  // Birth time can only rule a folder out: kept 100 against 250 is false, nothing kept is true.
  return !*kept || **kept == *birth;
}

}  // namespace zimbrel::core::engine
