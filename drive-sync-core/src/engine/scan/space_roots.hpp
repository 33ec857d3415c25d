// The check that every synchronised space's folder stands where the engine expects it: a folder
// the user moved is moved back, one the user deleted is restored from the server, and the user
// is told (ProblemKind Protected, English in every locale).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Bounds of the search for a moved space folder: folders down to this depth below the sync root
// are read (so entries one deeper are still looked at), and at most this many entries in all.
inline constexpr std::size_t kMovedFolderReadDepth = 32;
inline constexpr std::size_t kMovedFolderEntries = 100'000;

// True when a synced space that is not being removed had no folder at its place; its folder was
// then moved back or restored (an item-less space only counts). A space folder found in place
// gets its inode recorded on its root row when it changed. Nothing happens, and false comes
// back, when the adapter does not work on paths. Whatever stands at a missing space folder's
// place (a file, a link) is renamed aside first, never followed or replaced. Errors: Io when the
// folder above a space folder cannot be made, Database, and those of the restore.
Result<bool> check_space_roots(EngineShared& engine, events::ItemChangeList& changes);

// Breadth first below `root`: the folder with the inode `file_id`, never `expected` itself nor
// the top-level ".zimbrel", within kMovedFolderReadDepth and kMovedFolderEntries. Unreadable
// folders are passed over; no link is followed.
std::optional<std::filesystem::path> find_moved_folder(const std::filesystem::path& root,
                                                       const std::filesystem::path& expected,
                                                       std::uint64_t file_id);
// The same search for a folder or, with `files_too`, a regular file of that inode.
std::optional<std::filesystem::path> find_moved_entry(const std::filesystem::path& root,
                                                      const std::filesystem::path& expected,
                                                      std::uint64_t file_id, bool files_too);

}  // namespace zimbrel::core::engine
