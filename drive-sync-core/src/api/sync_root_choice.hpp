// Where a new connection's files go: the default folder's name and the check that no other
// connection of the process uses the folder already.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "api/core_config.hpp"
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

}  // namespace zimbrel::core::api
