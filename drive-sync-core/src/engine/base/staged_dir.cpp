/*
 * Builds the staging folder's path below a sync root, and accepts as a staged file name one
 * non-empty component without '/' or NUL, never "." or "..".
 */
#include "engine/base/staged_dir.hpp"

namespace zimbrel::core::engine {

std::filesystem::path staged_path() { return std::filesystem::path(".zimbrel") / "staged"; }

std::filesystem::path staged_dir(const std::filesystem::path& sync_root) {
  return sync_root / staged_path();
}

bool plain_staged_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace zimbrel::core::engine
