#pragma once

#include <sys/stat.h>

#include "store/item.hpp"

namespace zimbrel::core::local {

// Read-only folders are kept at 0555; an entry is created, moved or removed inside one with the
// folder at 0755 for the step. A space's root folder (no parent item) lies in a folder outside
// its space, such as the sync root or the team folders' folder, which stays as it is: made
// 0555 by a read-only space it would refuse every writable space beside it.
inline bool needs_parent_dance(const store::Item& item) {
  return item.read_only && item.parent_id.has_value();
}

// Sets the open folder `dir` to 0755 now and back to 0555 when dropped, when `on`; failures
// are ignored both ways. `dir` must stay open meanwhile.
class ParentDance {
 public:
  ParentDance(int dir, bool on) : dir_(on ? dir : -1) {
    if (dir_ >= 0) (void)::fchmod(dir_, 0755);
  }
  ~ParentDance() {
    if (dir_ >= 0) (void)::fchmod(dir_, 0555);
  }
  ParentDance(const ParentDance&) = delete;
  ParentDance& operator=(const ParentDance&) = delete;

 private:
  int dir_;
};

}  // namespace zimbrel::core::local
