// The walk's shortcut for one batch of entries of one folder: the rows of the batch's names read
// with a few statements instead of one lookup each, and the stamps of the rows found as they
// were written the same way just before the batch commits. The outcome is that of the per-entry
// lookup and stamp; only the number of statements differs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

class ScanBatch {
 public:
  // Reads the rows below `folder` named by `names` (normalised names of the batch's entries).
  static Result<ScanBatch> load(store::Connection& conn, std::int64_t folder,
                                const std::vector<std::string>& names);

  // The row find_child would give for `name` below `parent_id` (of several under one name, the
  // lowest id); none when there is none. Not known (the caller asks the database) for another
  // folder, a name outside the batch, or once invalidated.
  std::optional<std::optional<store::ItemRow>> find(std::int64_t parent_id,
                                                    const std::string& name) const;
  // Rows may have moved, gone or come: lookups go to the database from now on.
  void invalidate() { valid_ = false; }

  // Stamps the row when the batch is flushed.
  void stamp(std::int64_t id) { stamps_.push_back(id); }
  // Writes the stamps taken so far; the caller commits.
  Result<void> flush(store::Connection& conn, std::int64_t generation);

 private:
  std::int64_t folder_ = 0;
  bool valid_ = true;
  std::unordered_map<std::string, std::optional<store::ItemRow>> rows_;
  std::vector<std::int64_t> stamps_;
};

}  // namespace zimbrel::core::engine
