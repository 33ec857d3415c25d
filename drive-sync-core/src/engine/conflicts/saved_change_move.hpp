// Moving a local entry that cannot stay in the sync root into the saved-changes folder.
#pragma once

#include <filesystem>

#include "events/item_change.hpp"
#include "files/beneath.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The folder of saved_change_folder (engine, space, item_path) created with its missing parents
// and opened, never through a link: below the sync root when the saved-changes folder lies in
// it, else below the saved-changes folder itself (a configured place, taken as given and created
// when missing). `folder` receives its path. Creation failures are Io.
Result<files::UniqueFd> open_saved_change_folder(const EngineShared& engine,
                                                 const store::SpaceRow& space,
                                                 const std::filesystem::path& item_path,
                                                 std::filesystem::path& folder);

// The Preserved problem of a change kept at `kept_in` outside the synchronised spaces.
events::ProblemReport preserved_report(std::string_view space_name,
                                       const std::filesystem::path& kept_in);

// Moves the entry at `item_path` (relative to the sync root) of `space` into its saved-changes
// folder under a free name (free_saved_change_path: a folder keeps its name, a file first its
// own name, then its conflict-copy name, then numbered forms) and returns the destination's
// full path. The rename never replaces; onto another file system (EXDEV) the entry is copied
// exclusively, synced with its folder, and only then removed. A rename is synced in both
// folders before the return, so a caller may commit what relies on the move. Errors: those of
// the folder and name choice, InvalidInput "path without a file name", Io.
Result<std::filesystem::path> move_to_saved_changes(const EngineShared& engine,
                                                    const store::SpaceRow& space,
                                                    const std::filesystem::path& item_path);

}  // namespace zimbrel::core::engine
