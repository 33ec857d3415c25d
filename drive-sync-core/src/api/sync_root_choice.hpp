// Where a new connection's files go: the default folder's name and the checks that no other
// connection of the process uses the folder already and that it keeps clear of the state home.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/core_config.hpp"
#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// The label of the default folder: the display name when it is not blank, else the server's
// name; '/', ':', '\' and NUL become '_'; then trimmed of Unicode white space.
std::string default_root_label(std::string_view display_name, std::string_view server_name);

// $HOME (else $USERPROFILE) joined with "zimbrel Drive - {label}". A variable that is set but
// empty names no home. InvalidInput "no home directory; pass an explicit sync root" without one.
Result<std::filesystem::path> default_sync_root(const EnvLookup& env, std::string_view label);

// Whether two folder paths name the same folder by their text, component by component: repeated
// slashes, "." components and a trailing slash make no difference; no link is resolved, ".." is
// a component like any other and letter case counts.
bool same_folder_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` when absolute, else the working directory `cwd` joined with it, without resolving
// anything: "." given on the command line must compare equal to the folder it names.
std::filesystem::path absolute_lexically(const std::filesystem::path& path,
                                         const std::filesystem::path& cwd);

// The folder `path` names, absolute from `cwd`, with links resolved and "." and ".." removed;
// for a folder that does not exist yet, its nearest existing ancestor resolved and the rest
// joined to it. Two names of one folder give the same path.
std::filesystem::path resolved_folder(const std::filesystem::path& path,
                                      const std::filesystem::path& cwd);

// Whether one of two resolved folders is the other or lies inside it.
bool folders_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The sync root of another connection, to compare a root with.
struct OtherRoot {
  ConnectionId id;
  std::filesystem::path root;
};

// The refusal of a sync root, if any: InvalidInput "another connection already uses this
// folder" when `root` overlaps one of `others` (followed by ": {id}" of the first such other
// when `name_other`), else InvalidInput naming the state home when it overlaps `home`. Every
// path is resolved first (resolved_folder).
std::optional<CoreError> root_overlap_refusal(const std::filesystem::path& root,
                                              const std::vector<OtherRoot>& others,
                                              const std::filesystem::path& home,
                                              const std::filesystem::path& cwd, bool name_other);

}  // namespace zimbrel::core::api
