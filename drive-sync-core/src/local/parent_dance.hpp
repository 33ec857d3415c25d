#pragma once

#include <sys/stat.h>

#include "files/modes.hpp"
#include "store/item.hpp"

namespace zimbrel::core::local {

// Read-only folders are kept without write bits (0555); an entry is created, moved or removed
// inside one with the folder writable for the step. A space's root folder (no parent item) lies in
// a folder outside its space, such as the sync root or the team folders' folder, which stays as it
// is: made 0555 by a read-only space it would refuse every writable space beside it.
inline bool needs_parent_dance(const store::Item& item) {
  return item.read_only && item.parent_id.has_value();
}

// Whether the open folder `dir` is read-only now (no write bit for its owner).
inline bool read_only_folder(int dir) {
  struct stat st {};
  return ::fstat(dir, &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

// Makes the open folder `dir` writable now (0555 gives 0755) and read-only again when dropped
// (0555), when `on`; a folder the user keeps private stays so (0500 gives 0700, then 0500).
// Failures are ignored both ways. `dir` must stay open meanwhile.
class ParentDance {
 public:
  ParentDance(int dir, bool on) : dir_(on ? dir : -1) {
    if (dir_ < 0) return;
    struct stat st {};
    if (::fstat(dir_, &st) == 0) mode_ = st.st_mode & 07777;
    (void)::fchmod(dir_, files::writable_folder_mode(mode_));
  }
  ~ParentDance() {
    if (dir_ >= 0) (void)::fchmod(dir_, files::read_only_mode(mode_));
  }
  ParentDance(const ParentDance&) = delete;
  ParentDance& operator=(const ParentDance&) = delete;

 private:
  int dir_;
  mode_t mode_ = 0555;  // as found
};

}  // namespace zimbrel::core::local
