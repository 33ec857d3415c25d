#include "engine/staged/remove_staged.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "engine/base/staged_dir.hpp"
#include "files/beneath.hpp"

namespace zimbrel::core::engine {
void remove_staged_files(const std::filesystem::path& sync_root,
                         std::span<const std::string> names) {
  if (names.empty()) return;
  auto dir = files::open_dir_beneath(sync_root, staged_path());
  if (!dir) return;
  for (const std::string& name : names) {
    if (!plain_staged_name(name)) continue;
    // unlinkat removes a link itself, never what it points to.
    (void)::unlinkat(dir->get(), name.c_str(), 0);
  }
}

}  // namespace zimbrel::core::engine
