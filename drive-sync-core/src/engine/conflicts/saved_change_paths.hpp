// Where a change that can no longer be synchronized is kept when no personal space can hold a
// conflict copy: the saved-changes folder, one folder per space, the item's folders below.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Candidates free_saved_change_path tries after the plain name: the base, then 2..this.
inline constexpr std::uint32_t kSavedChangeNumbers = 1000;

// "Saved changes", or "Bewaarde wijzigingen" with Dutch names.
std::string_view saved_changes_default_name(bool english);

// The saved-changes folder of an engine, fixed when its session opens: inside a configured
// folder, the component made of the account's email (sanitize_name_component); otherwise the
// default name inside the sync root.
std::filesystem::path saved_changes_dir_for(const std::optional<std::filesystem::path>& configured,
                                            std::string_view account_email,
                                            const std::filesystem::path& sync_root, bool english);

// The part of `item_path` below the space's local folder `local_dir`, by whole components; the
// whole path when it does not start with that folder.
std::filesystem::path path_within_space(const std::filesystem::path& item_path,
                                        std::string_view local_dir);

// InvalidInput "path is not valid Unicode".
CoreError path_not_unicode_error();

// The folder that keeps a change of `item_path` (relative to the sync root) of `space`: the
// engine's saved-changes folder, the space's sanitised name, then each folder of the path below
// the space's local folder (the whole path's folders when it lies elsewhere), sanitised. Only
// computed. A folder name that is not UTF-8 fails with path_not_unicode_error.
Result<std::filesystem::path> saved_change_folder(const EngineShared& engine,
                                                  const store::SpaceRow& space,
                                                  const std::filesystem::path& item_path);

// A path in `folder` where nothing exists (lstat fails): `name` itself, else the base (the name
// with `keep_name`, for folders; else its conflict-copy name with the engine's device, local
// time and wording), then numbered forms 2..1000 of the base. InvalidInput "no free name for a
// saved change" when all are taken; "path without a file name" when `name` is not one plain
// component. Nothing reserves the name: create it exclusively.
Result<std::filesystem::path> free_saved_change_path(const std::filesystem::path& folder,
                                                     std::string_view name, bool keep_name,
                                                     const EngineShared& engine);

}  // namespace zimbrel::core::engine
