/*
 * Matches item rows to what is on disk, by comparing inodes in one function and by choosing
 * between staged file and sync root entry in the other.
 */
#include "engine/uploads/local_content.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/staged_dir.hpp"
#include "files/beneath.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {
bool local_entry_is_item(const EngineShared& engine, store::Connection& conn,
                         const std::filesystem::path& path, std::int64_t item_id) {
  auto row = store::load_item(conn, item_id);
  if (!row || !*row || !(*row)->file_id) return false;
  const auto seen = files::stat_local_beneath(engine.sync_root, path);
  // The same path can hold another file by now, so the inode decides, not the name; the cast gives
  // both sides one signed type.
  return seen && seen->file_id && static_cast<std::int64_t>(*seen->file_id) == *(*row)->file_id;
}

Result<std::optional<std::filesystem::path>> local_content_path(const EngineShared& engine,
                                                                store::Connection& conn,
                                                                std::int64_t item_id) {
  using Answer = std::optional<std::filesystem::path>;
  // Looked up before the adapter is asked, so a staged edit wins even where the adapter works on
  // paths.
  auto staged = store::load_staged(conn, item_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged) {
    // The name is joined to the staging folder below, and one such as "../x" would lead out of it.
    if (!plain_staged_name((*staged)->file)) return Answer();
    return Answer(staged_dir(engine.sync_root) / (*staged)->file);
  }
  // No path is a successful, empty answer here, which callers must tell apart from an error.
  if (!engine.adapter->works_on_paths()) return Answer();
  auto path = store::item_path(conn, item_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto absolute = store::relative_item_path(engine.sync_root, *path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  return Answer(std::move(*absolute));
}

}  // namespace zimbrel::core::engine
