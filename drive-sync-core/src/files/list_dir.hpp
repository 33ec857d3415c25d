#pragma once

#include <dirent.h>

#include <string>
#include <vector>

#include "values/core_error.hpp"

namespace zimbrel::core::files {

// One entry of a folder listing; `type` is the listing's d_type (DT_UNKNOWN when the file
// system does not tell).
struct ListedEntry {
  std::string name;
  unsigned char type = 0;
};

// Every entry of the open folder `dir` but "." and "..", in directory order. `dir` stays open
// and its own; a failure to read the listing is Io.
Result<std::vector<ListedEntry>> list_dir(int dir);

}  // namespace zimbrel::core::files
