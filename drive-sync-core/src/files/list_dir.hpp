#pragma once

#include <dirent.h>

#include <memory>
#include <optional>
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

// Reads an open folder one entry at a time, in directory order, so a large folder is never held
// in memory whole. Owns a descriptor of its own; the caller's stays open and its own.
class DirReader {
 public:
  // Io when the folder cannot be opened for listing.
  static Result<DirReader> open(int dir);

  // The next entry but "." and "..", or none at the end; a failure to read is Io.
  Result<std::optional<ListedEntry>> next();
  // The listed folder, for *at calls on its entries.
  int fd() const;

 private:
  explicit DirReader(DIR* stream) : stream_(stream, &::closedir) {}
  std::unique_ptr<DIR, int (*)(DIR*)> stream_;
};

// Every entry of the open folder `dir` but "." and "..", in directory order. `dir` stays open
// and its own; a failure to read the listing is Io.
Result<std::vector<ListedEntry>> list_dir(int dir);

}  // namespace zimbrel::core::files
