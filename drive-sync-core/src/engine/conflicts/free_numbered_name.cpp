/*
 * Finds the first unused numbered form of a name in a folder. Both public functions share
 * first_free, which asks the database first and the disk second, and differ only in whether a row
 * of their own is left out of the comparison. Nothing is reserved, so the answer holds only until
 * another entry takes the name.
 */
#include "engine/conflicts/free_numbered_name.hpp"

#include <cerrno>

#include "engine/base/engine_shared.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "files/beneath.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether an entry of that name lies in the folder; one that cannot be looked at counts as there.
bool on_disk(const EngineShared& engine, const std::filesystem::path& folder,
             const std::string& name) {
  if (!engine.adapter->works_on_paths()) return false;
  auto seen = files::lstat_beneath(engine.sync_root, folder / name);
  if (seen) return true;
  // Only ENOENT shows that the name is free; after EACCES, for example, the next number is tried.
  return !files::is_os_error(seen.error(), ENOENT);
}

Result<std::string> first_free(const EngineShared& engine, store::Connection& conn,
                               std::int64_t parent_id, std::string_view name, store::ItemKind kind,
                               std::optional<std::int64_t> pass_over) {
  auto parent_path = store::item_path(conn, parent_id);
  if (!parent_path) return std::unexpected(std::move(parent_path.error()));
  // Starts at 2 because the plain name is the one to be replaced: "plan.txt" leads to "plan
  // (2).txt", then "plan (3).txt".
  for (std::uint32_t n = 2; n <= kLastFreeNameNumber; ++n) {
    std::string candidate = numbered_name(name, n, kind == store::ItemKind::Folder);
    auto taken = store::child_name_taken(conn, parent_id, candidate, pass_over);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (!*taken && !on_disk(engine, *parent_path, candidate)) return candidate;
  }
  return fail(CoreError::invalid_input("no free name found"));
}

}  // namespace

Result<std::string> free_numbered_name(const EngineShared& engine, store::Connection& conn,
                                       const store::ItemRow& item) {
  // The item's own row is passed over, so it does not count as a sibling in its own way.
  return first_free(engine, conn, *item.parent_id, item.name, item.kind, item.id);
}

Result<std::string> free_numbered_name_for(const EngineShared& engine, store::Connection& conn,
                                           std::int64_t parent_id, std::string_view name,
                                           store::ItemKind kind) {
  return first_free(engine, conn, parent_id, name, kind, std::nullopt);
}

}  // namespace zimbrel::core::engine
