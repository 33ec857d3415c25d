// The local folders of spaces: where a new space's folder goes, and how a lost space's folder is
// cleared away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "events/item_change.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "wire/space_types.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The personal space's folder in every locale.
inline constexpr std::string_view kPersonalFolder = "Mijn bestanden";

// The folder that holds team spaces' folders: the part before the first '/' of the first team
// row's local_dir (rows in id order), else "Team folders" or, with Dutch names, "Teammappen".
std::string team_container(const std::vector<store::SpaceRow>& rows, bool english);

// A team space's name as one folder name: '/', ':', '\' and NUL become '_', Unicode white space
// and then '.' are trimmed at both ends, "" becomes "_"; cut at a character boundary to 255
// bytes, the longest name a folder may have.
std::string team_folder_name(std::string_view name);

// The local_dir of a new space of `kind` and `name`: kPersonalFolder, or the container and the
// team folder name. While it equals one of `taken` (whole text, ASCII letters folded), its last
// component is numbered " (2)", " (3)", ... as a folder's, cut to fit 255 bytes.
std::string choose_local_dir(wire::SpaceKind kind, std::string_view name,
                             std::string_view container, const std::vector<std::string>& taken);

// Clears the folder of a dismantled space (with an adapter on paths; a folder that cannot be
// listed is gone already): everything in it is made writable and moved to the saved-changes
// folder, then the folder is removed with its parent writable for the step and given its mode
// back afterwards (mode failures and a failed removal are ignored). Moving anything pushes one
// Preserved problem with the count. Errors of move_to_saved_changes end it.
Result<void> remove_space_folder(const EngineShared& engine, const store::SpaceRow& row,
                                 events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
