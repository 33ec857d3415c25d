/*
 * Creates a uniquely named folder and later removes it, ignoring cleanup errors because a
 * destructor must not throw.
 */
#include "temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zimbrel::testing {

TempDir::TempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "zimbrel-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so path_ is taken from templ afterwards.
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links; skipping symlinks keeps the mode change off folders outside the
    // tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

}  // namespace zimbrel::testing
