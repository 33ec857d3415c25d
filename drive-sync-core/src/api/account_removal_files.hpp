// What removing an account does to the files on disk. Every walk starts at the sync root, opens
// each folder from the one above with O_NOFOLLOW and acts on the entries of open folders, so a
// link anywhere in the sync root is never followed: a link is left alone or taken away itself,
// never its target.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api::account_removal {

// Unlike the engine's tree walk, files keep their modes here unless they are read-only: folders
// get the owner's bits (0555 becomes 0755, files/modes.hpp); a regular file without the
// owner-write bit but with some permission bit gets it and loses execute bits (0444 and 0555
// become 0644, 0400 becomes 0600); a file at 0000 stays so; links, devices, pipes and sockets are
// left alone. Every regular file loses its state attribute: what stays is the user's plain file.
// A placeholder nothing was written into (marked, mode 000, no data) goes instead, under any
// name: it holds none of the user's bytes.
// Folders deeper than files::kMaxTreeDepth below `depth` stay as they are. Best effort: failures
// are passed over.
//
// The folder `name` of the open folder `dir`.
void make_tree_writable_at(int dir, const std::string& name, std::uint32_t depth = 0);
// The folder `folder` below `sync_root` (relative, or absolute within it; the root itself when
// it names no component). A link on the way ends it.
void make_tree_writable(const std::filesystem::path& sync_root, const std::filesystem::path& folder,
                        std::uint32_t depth = 0);

// Whether a Placeholder or Hydrated file's entry is still what the last sync left there, so that
// removing it loses nothing: its stored local size and time, or for a Placeholder also the
// row's server size and time. False for a file with local changes (Dirty, Uploading, Conflict).
bool synced_and_unchanged(const store::ItemRow& row, const struct stat& entry);

// With keep_files: removes every placeholder file (a file row, Placeholder, server size not 0)
// whose entry is a regular file still as the sync left it, or still the engine's placeholder
// with nothing written into it (its times may have been set since); a file the user saved over a
// placeholder stays, and so does anything behind a link. Items are read in pages of
// store::kItemPageSize under the database's lock; a failed page is returned, a failure on one
// file passes over that file.
Result<void> remove_placeholder_files(store::StateDb& db, const std::filesystem::path& sync_root);

// Without keep_files, one space folder: files with changes never uploaded and links (which are
// never synced: the user made them) stay, everything else goes. A file goes when it is
// synced_and_unchanged, or when no item row knows it and its name matches a built-in ignore
// pattern; other special entries go; a folder goes when it ends empty; nothing is followed. A
// link in the space folder's place stays too. Gives the full paths of the files kept because
// their changes were never uploaded.
std::vector<std::filesystem::path> clear_space_folder(store::StateDb& db,
                                                      const std::filesystem::path& sync_root,
                                                      const store::SpaceRow& space);

// Removes ".zimbrel" in the sync root with everything in it, then "Teams", "Teammappen", "Team
// folders" and the sync root itself, each only when empty (when `keep_files` is clear). Failures
// are dropped.
void remove_program_folders(const std::filesystem::path& sync_root, bool keep_files);

}  // namespace zimbrel::core::api::account_removal
