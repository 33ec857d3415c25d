/*
 * Builds the temporary folder's path in one place, so the relative and joined forms agree.
 */
#include "engine/base/internal_tmp.hpp"

namespace zimbrel::core::engine {

std::filesystem::path internal_tmp_path() { return std::filesystem::path(".zimbrel") / "tmp"; }

std::filesystem::path internal_tmp_dir(const std::filesystem::path& sync_root) {
  return sync_root / internal_tmp_path();
}

}  // namespace zimbrel::core::engine
