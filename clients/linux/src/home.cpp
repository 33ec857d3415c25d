/*
 * Takes the home folder from the first variable that is set, without checking that the path
 * exists.
 */
#include "home.hpp"

namespace zimbrel::client {

std::expected<std::filesystem::path, std::string> resolve_home(const EnvLookup& env) {
  if (auto home = env("ZIMBREL_DRIVE_HOME")) return std::filesystem::path(*home);
  // Set but empty, this gives the relative path "zimbrel-drive".
  if (auto data = env("XDG_DATA_HOME")) return std::filesystem::path(*data) / "zimbrel-drive";
  for (const char* name : {"HOME", "USERPROFILE"}) {
    if (auto home = env(name)) return std::filesystem::path(*home) / ".local/share/zimbrel-drive";
  }
  return std::unexpected("no home directory; set ZIMBREL_DRIVE_HOME");
}

}  // namespace zimbrel::client
