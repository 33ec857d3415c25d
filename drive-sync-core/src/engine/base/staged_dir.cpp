#include "engine/staged_dir.hpp"

namespace zimbrel::core::engine {

std::filesystem::path staged_path() { return std::filesystem::path(".zimbrel") / "staged"; }

std::filesystem::path staged_dir(const std::filesystem::path& sync_root) {
  return sync_root / staged_path();
}

}  // namespace zimbrel::core::engine
