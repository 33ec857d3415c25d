#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// Rows the parent walk reads at most: the item and 511 ancestors. Also ends a cycle.
inline constexpr std::size_t kMaxItemDepth = 512;

struct ItemPathAndPin {
  std::filesystem::path path;  // relative to the sync root, not yet checked for safety
  std::optional<Pin> pin;      // AlwaysLocal or OnlineOnly of the item or its nearest ancestor
};

// Walks the parent chain of `item_id` and joins the names as stored, root folder first ("/"
// between names; a root folder's name is taken whole even when it holds "/"). Paths built here
// reach the file system only through relative_item_path. Errors: InvalidInput "item {}: parent
// chain too deep", NotFound "item {} (ancestor of {})", Database. The caller holds the lock.
Result<ItemPathAndPin> item_path_and_pin(Connection& conn, std::int64_t item_id);
// The same walk from rows read earlier in the caller's transaction, while no write since has
// moved, renamed or pinned them: the item's own row, and its parent's (the row of
// row.parent_id), which are then not read again.
Result<ItemPathAndPin> item_path_and_pin(Connection& conn, const ItemRow& row);
Result<ItemPathAndPin> item_path_and_pin(Connection& conn, const ItemRow& row,
                                         const ItemRow& parent);

// item_path_and_pin for many items read in one transaction: an item's walk is its parent's walk
// and its own row, so each parent folder is walked once. Good only while no item is renamed,
// moved, re-pinned or removed: the caller keeps one for a single transaction at most.
class ItemPathCache {
 public:
  // item_path_and_pin(conn, row.id), `row` being the item's row read in this transaction.
  Result<ItemPathAndPin> walk(Connection& conn, const ItemRow& row);
  // item_path_and_pin(conn, folder_id), walked once.
  Result<ItemPathAndPin> folder(Connection& conn, std::int64_t folder_id);

 private:
  struct Folder {
    std::string path;
    std::optional<Pin> pin;
    std::size_t depth = 0;  // rows its walk read
  };
  // The folder's walk, from the cache or read now; the walk's error.
  Result<const Folder*> folder_walk(Connection& conn, std::int64_t folder_id);

  std::unordered_map<std::int64_t, Folder> folders_;
};

// Whether `candidate` is `start` or one of the first kMaxItemDepth ancestors above it, walking
// parent_id (a missing row or a NULL parent ends the walk with false). Database errors.
Result<bool> is_same_or_ancestor(Connection& conn, std::int64_t candidate, std::int64_t start);

// The path of item_path_and_pin alone.
Result<std::filesystem::path> item_path(Connection& conn, std::int64_t item_id);

// `base` with the components of `item_path` appended; repeated "/" and "." components are
// skipped. An absolute item path, a ".." component or a NUL byte fails with InvalidInput
// "unsafe item path {}"; a path that names nothing with "empty item path". The result never
// lies outside `base`.
Result<std::filesystem::path> relative_item_path(const std::filesystem::path& base,
                                                 const std::filesystem::path& item_path);

}  // namespace zimbrel::core::store
