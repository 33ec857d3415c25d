/*
 * Moves a local version away from its place in a space so that its content is kept.
 * keep_local_version looks at what lies on disk and chooses the destination: the "Conflicts"
 * folder of the personal space when there is one, otherwise the saved-changes folder. The first
 * way returns the new path, the second reports through an event and returns none. record_conflict
 * is a separate step that logs a pair of paths and pushes the matching event. Moves made here set
 * `rescan` in the change list.
 */
#include "engine/conflicts/keep_local.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "engine/base/engine_shared.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/personal_space.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/saved_change_move.hpp"
#include "engine/conflicts/saved_change_paths.hpp"
#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "files/modes.hpp"
#include "files/read_only_move.hpp"
#include "files/tree_modes.hpp"
#include "store/conflict_log.hpp"
#include "store/item_path.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// Links are not followed, so a dangling link also occupies its name. A look that fails for another
// reason counts as free, and the move then has the last word.
bool exists_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Into "<personal>/Conflicts/<space>/<folders>/" under a free name.
Result<std::optional<std::filesystem::path>> keep_in_personal_space(
    const EngineShared& engine, const store::SpaceRow& personal, const store::SpaceRow& space,
    const std::filesystem::path& item_path, const std::filesystem::path& absolute, bool is_folder,
    events::ItemChangeList& changes) {
  const std::filesystem::path rest = path_within_space(item_path, space.local_dir);
  const std::string name = rest.filename().native();
  // Checked before any folder is made, so a refused path leaves nothing behind on disk.
  if (name.empty() || name == "." || name == ".." || !wire::is_valid_utf8(name)) {
    return fail(CoreError::invalid_input("path without a file name"));
  }
  // For "plans/a.txt" in a space named "Team" the folder is "Conflicts/Team/plans" in the personal
  // space. The space name is reduced to one component, so a slash in it cannot add a level.
  std::filesystem::path folder = std::filesystem::path(personal.local_dir) / "Conflicts" /
                                 space_folder_component(space.name) / rest.parent_path();
  auto folder_at = store::relative_item_path(engine.sync_root, folder);
  if (!folder_at) return std::unexpected(std::move(folder_at.error()));
  // Has to be asked before the folders are made, since afterwards the answer would be yes in any
  // case.
  const bool existed = files::lstat_beneath(engine.sync_root, *folder_at).has_value();
  auto to_dir = files::make_dirs_beneath(engine.sync_root, *folder_at);
  if (!to_dir) return std::unexpected(std::move(to_dir.error()));
  // New folders must outlast a power loss as surely as what is moved into them.
  if (!existed) {
    auto synced = files::sync_parents_beneath(engine.sync_root, *folder_at);
    if (!synced) return std::unexpected(std::move(synced.error()));
  }
  auto source = files::open_parent_beneath(engine.sync_root, absolute);
  if (!source) return std::unexpected(std::move(source.error()));

  // A folder keeps its own name and gets a number only when that is taken: "plans", then "plans
  // (2)". A file carries device and time from the first try.
  const std::string base = is_folder ? name
                                     : conflict_copy_name(name, engine.device_name,
                                                          local_now_micros(engine), engine.english);
  for (std::uint32_t n = 1; n <= kConflictCopyNumbers; ++n) {
    const std::string candidate = n == 1 ? base : numbered_name(base, n, is_folder);
    // Looked up through the open folder handle, the same one the move uses, so both steps concern
    // the same folder even if its path changes in between.
    if (exists_at(to_dir->get(), candidate)) continue;
    auto moved = files::move_out_of_read_only(source->dir.get(), source->name, is_folder,
                                              to_dir->get(), candidate);
    // The name was taken since the look: try the next one.
    if (!moved && files::is_os_error(moved.error(), EEXIST)) continue;
    if (!moved) return std::unexpected(std::move(moved.error()));
    // The move changed the disk without touching a row in the database.
    changes.rescan = true;
    // Joined from `folder`, so the caller gets the same form of path as item_path and not the one
    // converted for disk access.
    return std::optional<std::filesystem::path>(folder / candidate);
  }
  return fail(CoreError::invalid_input("no free name for a conflict copy"));
}

// Into the saved-changes folder, outside every space.
Result<void> keep_in_saved_changes(const EngineShared& engine, const store::SpaceRow& space,
                                   const std::filesystem::path& item_path,
                                   const std::filesystem::path& absolute,
                                   events::ItemChangeList& changes) {
  auto parent = files::open_parent_beneath(engine.sync_root, absolute);
  if (!parent) return std::unexpected(std::move(parent.error()));
  struct stat st {};
  // The mode is remembered because the folder is made writable for the move. When it cannot be
  // read, 0555 is assumed.
  const mode_t folder_mode =
      ::fstat(parent->dir.get(), &st) == 0 ? st.st_mode & 07777 : mode_t{0555};
  (void)::fchmod(parent->dir.get(), files::writable_folder_mode(folder_mode));
  // Taking entries out of a folder needs write permission on that folder, so a folder is opened up
  // through its whole tree, while for anything else the entry alone is enough.
  if (::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    files::make_tree_writable_at(parent->dir.get(), parent->name, 0);
  } else {
    (void)files::make_writable_at(parent->dir.get(), parent->name);
  }
  // The result is checked only after the parent folder is read-only again, so a failed move does
  // not leave it writable.
  auto destination = move_to_saved_changes(engine, space, item_path);
  (void)::fchmod(parent->dir.get(), files::read_only_mode(folder_mode));
  // Also after a failure: a copy may have been made before it.
  changes.rescan = true;
  if (!destination) {
    // A failed move leaves here as an Io error whatever its kind was: an Io error passes
    // unchanged, any other is wrapped with its text kept.
    if (destination.error().kind() == CoreError::Kind::Io) {
      return std::unexpected(std::move(destination.error()));
    }
    return fail(CoreError::io(IoError::from_kind(std::errc::io_error, destination.error().text())));
  }
  events::push_item_change(changes, preserved_report(space.name, *destination));
  return {};
}

}  // namespace

Result<std::optional<std::filesystem::path>> keep_local_version(
    const EngineShared& engine, store::Connection& conn, const store::SpaceRow& space,
    const std::filesystem::path& item_path, events::ItemChangeList& changes) {
  auto spaces = store::select_spaces(conn);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  auto absolute = store::relative_item_path(engine.sync_root, item_path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  // With nothing on disk there is nothing to keep, and the function ends without a move or an
  // event.
  const auto found = files::stat_local_beneath(engine.sync_root, *absolute);
  if (!found) return std::optional<std::filesystem::path>();

  // The kind of entry seen on disk decides how it is named and moved, not what a database row
  // says.
  if (const store::SpaceRow* personal = find_personal_space(*spaces)) {
    return keep_in_personal_space(engine, *personal, space, item_path, *absolute, found->is_dir,
                                  changes);
  }
  if (auto kept = keep_in_saved_changes(engine, space, item_path, *absolute, changes); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  // No path is returned although the version was kept, because it now lies outside every space. An
  // empty result therefore does not tell this case from the one where nothing was found.
  return std::optional<std::filesystem::path>();
}

// The item id may be empty, so a conflict can also be recorded for a local entry without a row.
// Moving the file is not part of this step.
Result<void> record_conflict(const EngineShared& engine, store::Connection& conn,
                             std::optional<std::int64_t> item_id,
                             const std::filesystem::path& original,
                             const std::filesystem::path& copy, events::ItemChangeList& changes) {
  auto id = store::log_conflict(conn, item_id, store::ConflictKind::ReadOnly, original, copy,
                                engine_now_micros(engine));
  if (!id) return std::unexpected(std::move(id.error()));
  // Pushed only after the log row exists, as the event carries that row's id.
  events::push_item_change(changes,
                           events::ConflictKept{.record = {
                                                    .id = *id,
                                                    .item_id = item_id,
                                                    .kind = store::ConflictKind::ReadOnly,
                                                    .original_path = original.native(),
                                                    .copy_path = copy.native(),
                                                    .created_at = engine_now_micros(engine),
                                                }});
  return {};
}

}  // namespace zimbrel::core::engine
