// What the walk knows of a folder whose every child row it read and stamped in one batch: its
// vanished children's search (phase 2) may trust that no child is unstamped, without reading
// the rows again, as long as nothing but the run's own stamps has written since.
#pragma once

#include <cstdint>

#include "store/connection.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The moment a folder's children were all stamped.
struct StampedFolder {
  std::int64_t total_changes = 0;  // the connection's, after the stamps
  std::int64_t own_stamps = 0;     // the run's stamps by then
  std::int64_t data_version = 0;   // moves when another connection commits
};

// One per walk. Every call runs under the StateDb lock, inside a transaction or not.
class ScanLedger {
 public:
  // Rows the walk's batches stamped.
  void add_stamps(std::int64_t rows) { own_stamps_ += rows; }

  // Now, for a folder whose children were all stamped just now.
  Result<StampedFolder> note(store::Connection& conn) const;
  // True when nothing has written since `folder` was noted but the run's own stamps, which
  // never add, move or remove a row: its children are then still exactly those stamped.
  Result<bool> unchanged_since(store::Connection& conn, const StampedFolder& folder) const;

 private:
  std::int64_t own_stamps_ = 0;
};

}  // namespace zimbrel::core::engine
