/*
 * Takes a local entry out of the sync root and keeps it in the saved-changes folder without
 * overwriting what is there. move_to_saved_changes opens the source's parent, has
 * open_saved_change_folder make and open the target folder, asks for a free name, then renames
 * between the two directory handles, or copies and removes when they are on different file
 * systems. Directory syncs are ordered so that a power loss does not cost the only copy.
 * save_staged.cpp uses open_saved_change_folder and preserved_report as well, for copies that
 * leave their source in place.
 */
#include "engine/conflicts/saved_change_move.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/base/engine_shared.hpp"
#include "engine/conflicts/saved_change_paths.hpp"
#include "files/durable.hpp"
#include "files/no_replace.hpp"
#include "files/tree_copy.hpp"
#include "files/tree_remove.hpp"
#include "store/item_path.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether `inner` starts with every component of `outer`.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Compares whole components, so "/a/bc" does not lie within "/a/b", while a path lies within
  // itself. The test is on the text alone; links are not resolved.
  auto it = inner.begin();
  for (const auto& part : outer) {
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

// The folder below which saved-changes folders are made without following links.
Result<std::filesystem::path> saved_changes_base(const EngineShared& engine) {
  // Nothing is created in this case: the sync root is the base, and make_dirs_beneath makes the
  // levels below it.
  if (lies_within(engine.saved_changes_dir, engine.sync_root)) return engine.sync_root;
  std::error_code ec;
  // create_directories gives true only when it made the folder, so the parent is synced just for a
  // new entry. For an existing folder it gives false with `ec` clear, and for a failure false with
  // `ec` set, which is tested after this block.
  if (std::filesystem::create_directories(engine.saved_changes_dir, ec)) {
    // A configured place, outside the sync root: its parent is opened as given.
    files::UniqueFd parent(
        ::open(engine.saved_changes_dir.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return fail(CoreError::io_errno(errno));
    if (auto synced = files::sync_fd(parent.get()); !synced) {
      return std::unexpected(std::move(synced.error()));
    }
  }
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return engine.saved_changes_dir;
}

// Copies the entry into `to_dir`, syncs it there, then removes the source.
Result<void> copy_then_remove(files::EntryAt& source, bool is_folder, int to_dir,
                              const std::string& to_name) {
  Result<void> copied =
      is_folder ? files::copy_folder_tree_at(source.dir.get(), source.name, to_dir, to_name, 0)
                : files::copy_file_exclusive(source.dir.get(), source.name, to_dir, to_name);
  if (!copied) return copied;
  // Must come before the removal: until the copy's entry is on disk, the source may be the only
  // one to survive a power loss. If the removal then fails, the error is returned and the copy
  // stays.
  if (auto synced = files::sync_fd(to_dir); !synced) return synced;
  if (is_folder) {
    if (auto removed = files::remove_tree_at(source.dir.get(), source.name); !removed) {
      return removed;
    }
  } else if (::unlinkat(source.dir.get(), source.name.c_str(), 0) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  // Makes the removal last too, so the entry does not come back at its old place after a power
  // loss.
  return files::sync_fd(source.dir.get());
}

}  // namespace

events::ProblemReport preserved_report(std::string_view space_name,
                                       const std::filesystem::path& kept_in) {
  return {.kind = events::ProblemKind::Preserved,
          .message = fmt::format("a local change in \"{}\" could not be synced and was kept in {}",
                                 space_name, kept_in.native())};
}

Result<files::UniqueFd> open_saved_change_folder(const EngineShared& engine,
                                                 const store::SpaceRow& space,
                                                 const std::filesystem::path& item_path,
                                                 std::filesystem::path& folder) {
  auto computed = saved_change_folder(engine, space, item_path);
  if (!computed) return std::unexpected(std::move(computed.error()));
  auto base = saved_changes_base(engine);
  if (!base) return std::unexpected(std::move(base.error()));
  // Has to be asked before the folders are made, since afterwards the answer would be yes in every
  // case. A lookup without a result counts as new, which costs only an extra sync.
  const bool existed = files::lstat_beneath(*base, *computed).has_value();
  auto dir = files::make_dirs_beneath(*base, *computed);
  if (!dir) return dir;
  // New folders must outlast a power loss as surely as what is kept in them.
  if (!existed) {
    auto synced = files::sync_parents_beneath(*base, *computed);
    if (!synced) return std::unexpected(std::move(synced.error()));
  }
  // Set only on success, after the last use of `computed`; on an error the caller's `folder` is
  // unchanged.
  folder = std::move(*computed);
  return dir;
}

Result<std::filesystem::path> move_to_saved_changes(const EngineShared& engine,
                                                    const store::SpaceRow& space,
                                                    const std::filesystem::path& item_path) {
  const std::string name = item_path.filename().native();
  // Refused before anything on disk is opened or created.
  if (name.empty() || name == "." || name == ".." || !wire::is_valid_utf8(name)) {
    return fail(CoreError::invalid_input("path without a file name"));
  }
  auto absolute = store::relative_item_path(engine.sync_root, item_path);
  if (!absolute) return std::unexpected(std::move(absolute.error()));
  auto source = files::open_parent_beneath(engine.sync_root, *absolute);
  if (!source) return std::unexpected(std::move(source.error()));
  struct stat st {};
  // The entry itself is examined, so a link to a folder is not a folder here. `is_folder` then
  // decides the naming, the way of copying and the way of removing.
  if (::fstatat(source->dir.get(), source->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(CoreError::io_errno(errno));
  }
  const bool is_folder = S_ISDIR(st.st_mode);

  std::filesystem::path folder;
  auto dir = open_saved_change_folder(engine, space, item_path, folder);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto destination = free_saved_change_path(folder, name, is_folder, engine);
  if (!destination) return destination;
  const std::string to_name = destination->filename().native();

  Result<void> moved =
      files::rename_noreplace(source->dir.get(), source->name, dir->get(), to_name);
  // The destination is synced first, so the new name is on disk before the loss of the old one is
  // made lasting. A failed sync is returned as an error although the entry has already moved.
  if (moved) {
    moved = files::sync_fd(dir->get());
    if (moved) moved = files::sync_fd(source->dir.get());
  } else if (files::is_os_error(moved.error(), EXDEV)) {
    moved = copy_then_remove(*source, is_folder, dir->get(), to_name);
  }
  if (!moved) return std::unexpected(std::move(moved.error()));
  return destination;
}

}  // namespace zimbrel::core::engine
