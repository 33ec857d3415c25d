/*
 * Works out where a kept change goes; nothing is created here, and the disk is touched only by the
 * lstat calls that look for a free name. saved_changes_dir_for gives the root, saved_change_folder
 * appends the sanitised space name and the item's folders, and free_saved_change_path picks a name
 * inside the result. Folder names are sanitised on the way, whereas the file name is used as given
 * and only checked to be a single component.
 */
#include "engine/conflicts/saved_change_paths.hpp"

#include <sys/stat.h>

#include <string>

#include "engine/base/engine_shared.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/name_sanitize.hpp"
#include "values/generic_ops.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::engine {
namespace {

// Whether something (of any type, a dangling link too) exists at `path`.
bool entry_exists(const std::filesystem::path& path) {
  // Any failure of lstat counts as absent, a folder that may not be searched included. The later
  // exclusive creation gives the final answer.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `path` below `prefix` by whole components; none when `prefix` is not a leading part of it.
std::optional<std::filesystem::path> strip_prefix(const std::filesystem::path& path,
                                                  const std::filesystem::path& prefix) {
  // "Team/a/b.txt" without "Team" gives "a/b.txt", while "Teams/a" gives none because "Teams" is a
  // different component. A path equal to the prefix gives an empty rest, not none.
  auto it = path.begin();
  for (const auto& part : prefix) {
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  std::filesystem::path rest;
  for (; it != path.end(); ++it) rest /= *it;
  return rest;
}

}  // namespace

std::filesystem::path path_within_space(const std::filesystem::path& item_path,
                                        std::string_view local_dir) {
  return strip_prefix(item_path, std::filesystem::path(local_dir)).value_or(item_path);
}

std::string_view saved_changes_default_name(bool english) {
  return english ? "Saved changes" : "Bewaarde wijzigingen";
}

std::filesystem::path saved_changes_dir_for(const std::optional<std::filesystem::path>& configured,
                                            std::string_view account_email,
                                            const std::filesystem::path& sync_root, bool english) {
  // The email component gives accounts that share a configured folder their own subfolders, unless
  // sanitising makes two emails alike.
  if (configured) return join_owned(*configured, sanitize_name_component(account_email));
  return join_owned(sync_root, std::string(saved_changes_default_name(english)));
}

CoreError path_not_unicode_error() { return CoreError::invalid_input("path is not valid Unicode"); }

Result<std::filesystem::path> saved_change_folder(const EngineShared& engine,
                                                  const store::SpaceRow& space,
                                                  const std::filesystem::path& item_path) {
  std::filesystem::path rest = path_within_space(item_path, space.local_dir);
  std::filesystem::path folder =
      join_owned(engine.saved_changes_dir, sanitize_name_component(space.name));
  // Fewer than two components means a bare file name, or nothing: there are no folders to add, so
  // the change lies directly in the space's folder.
  if (std::distance(rest.begin(), rest.end()) < 2) return folder;
  for (const auto& part : rest.parent_path()) {
    // A root component's text is "/", which sanitises to "_" like "." and "..".
    const std::string& text = part.native();
    if (!wire::is_valid_utf8(text)) return std::unexpected(path_not_unicode_error());
    // For the space "Team", "a/b/c.txt" ends in "Team/a/b" if sanitising changes none of the
    // names. Different names that sanitise alike share one folder; free_saved_change_path then
    // keeps their entries apart.
    folder = join_owned(folder, sanitize_name_component(text));
  }
  return folder;
}

Result<std::filesystem::path> free_saved_change_path(const std::filesystem::path& folder,
                                                     std::string_view name, bool keep_name,
                                                     const EngineShared& engine) {
  // A slash or ".." would let the joined path leave `folder`, so such names are refused before any
  // lookup.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    return std::unexpected(CoreError::invalid_input("path without a file name"));
  }
  std::filesystem::path candidate = join_owned(folder, std::string(name));
  if (!entry_exists(candidate)) return candidate;
  // Computed once, so that the numbered forms all carry the same local time. With `keep_name` the
  // base is the name itself, and the next check merely looks at the same path again.
  const std::string base = keep_name ? std::string(name)
                                     : conflict_copy_name(name, engine.device_name,
                                                          local_now_micros(engine), engine.english);
  candidate = join_owned(folder, std::string(base));
  if (!entry_exists(candidate)) return candidate;
  // Numbers start at 2 because the base without a number counts as the first; up to 1000 that
  // makes 999 numbered forms.
  for (std::uint32_t n = 2; n <= kSavedChangeNumbers; ++n) {
    candidate = join_owned(folder, numbered_name(base, n, keep_name));
    if (!entry_exists(candidate)) return candidate;
  }
  return std::unexpected(CoreError::invalid_input("no free name for a saved change"));
}

}  // namespace zimbrel::core::engine
