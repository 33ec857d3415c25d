/*
 * Finds or creates a folder by name under a parent, and picks free names for files to be put
 * there. Candidates are tried in order until neither the database nor the disk has one. A new
 * folder gets its row, a queued Mkdir and then its place through the adapter, all on the caller's
 * connection, so committing or rolling back the rows is up to the caller.
 */
#include "engine/conflicts/child_names.hpp"

#include <fmt/format.h>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "files/beneath.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether anything exists at `name` below the parent's place in the sync root. A path that
// cannot be formed or looked at counts as free, as the database decides as well.
bool taken_on_disk(const EngineShared& engine, const std::filesystem::path& parent_path,
                   const std::string& name) {
  auto at = store::relative_item_path(engine.sync_root, parent_path / name);
  return at && files::lstat_beneath(engine.sync_root, *at).has_value();
}

Result<std::string> free_child_name(const EngineShared& engine, store::Connection& conn,
                                    std::int64_t parent_id, std::string_view name,
                                    bool whole_name) {
  auto parent_path = store::item_path(conn, parent_id);
  if (!parent_path) return std::unexpected(std::move(parent_path.error()));
  // Bounded, so a parent where every candidate is taken ends in an error rather than an endless
  // search.
  for (std::uint32_t n = 1; n <= kChildNameNumbers; ++n) {
    // The plain name comes first and numbers start at 2. Folders pass true for `whole_name`, files
    // false.
    std::string candidate = n == 1 ? std::string(name) : numbered_name(name, n, whole_name);
    auto taken = store::child_name_taken(conn, parent_id, candidate, std::nullopt);
    if (!taken) return std::unexpected(std::move(taken.error()));
    // The disk is asked too, since an entry there may have no row yet. Nothing is reserved: the
    // name is free just at this moment.
    if (!*taken && !taken_on_disk(engine, *parent_path, candidate)) return candidate;
  }
  return fail(CoreError::invalid_input("no free name found"));
}

}  // namespace

Result<std::int64_t> ensure_child_folder(const EngineShared& engine, store::Connection& conn,
                                         const store::SpaceRow& space, std::int64_t parent_id,
                                         std::string_view name, events::ItemChangeList& changes) {
  auto found = store::find_child(conn, parent_id, name);
  if (!found) return std::unexpected(std::move(found.error()));
  // An existing folder is returned with nothing queued or recorded. A file of that name falls
  // through, and the new folder gets a numbered name.
  if (*found && (*found)->kind == store::ItemKind::Folder) return (*found)->id;

  auto free = free_child_name(engine, conn, parent_id, name, true);
  if (!free) return std::unexpected(std::move(free.error()));
  auto id = store::insert_item(conn, {.space_id = space.id,
                                      .parent_id = parent_id,
                                      .name = *free,
                                      .kind = store::ItemKind::Folder,
                                      .size = 0,
                                      .mtime = engine_now_micros(engine),
                                      .local_state = store::LocalState::Hydrated});
  if (!id) return id;
  // The row was inserted without a node id; the server learns of the folder through this job.
  auto queued = store::enqueue_upload(conn, *id, store::UploadOp::Mkdir, space.id, std::nullopt,
                                      std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  // insert_item gave back just the id, while item_record needs the stored row.
  auto row = store::load_item(conn, *id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", *id)));
  auto item = item_record(engine, conn, **row, space);
  if (!item) return std::unexpected(std::move(item.error()));
  // Comes after the database steps, so an error in one of them leaves no new folder on disk.
  if (auto made = engine.adapter->materialize_item(*item); !made) {
    return std::unexpected(std::move(made.error()));
  }
  // Pushed last, so a call that fails adds no record.
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*item)});
  return *id;
}

Result<std::string> free_child_file_name(const EngineShared& engine, store::Connection& conn,
                                         std::int64_t parent_id, std::string_view name) {
  return free_child_name(engine, conn, parent_id, name, false);
}

}  // namespace zimbrel::core::engine
