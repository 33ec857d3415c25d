#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "environment.hpp"

namespace zimbrel::client {

// The home folder: ZIMBREL_DRIVE_HOME as it is, else XDG_DATA_HOME/zimbrel-drive, else
// HOME/.local/share/zimbrel-drive, else USERPROFILE/.local/share/zimbrel-drive. A variable
// counts as soon as it is set, even empty. Nothing is created. Fails with "no home directory;
// set ZIMBREL_DRIVE_HOME".
std::expected<std::filesystem::path, std::string> resolve_home(const EnvLookup& env);

}  // namespace zimbrel::client
