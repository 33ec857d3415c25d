#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "environment.hpp"

namespace zimbrel::client {

// The device name of a new connection: the --device value as given (even empty), else HOSTNAME
// when it is set and UTF-8 (set but empty gives the fallback at once), else the trimmed content
// of `hostname_file` when it is not empty, else "zimbrel-drive-client".
std::string default_device_name(const std::optional<std::string>& device, const EnvLookup& env,
                                const std::filesystem::path& hostname_file = "/etc/hostname");

}  // namespace zimbrel::client
