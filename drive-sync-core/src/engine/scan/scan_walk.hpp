#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/scan/scan_context.hpp"

namespace zimbrel::core::engine {

// Directory entries read per transaction of the walk (skipped ones count), and child rows
// looked at per transaction when vanished rows are sought.
inline constexpr std::size_t kScanBatchEntries = 4096;
inline constexpr std::int64_t kVanishedPage = 1024;

// Walks the subtrees of the folder items `folder_ids` (used as a stack and consumed: the most
// recently pushed folder is read next, so the walk goes depth first) and compares every entry
// with its row (scan_entry), the entries it holds back (a name taken by another row's file) last,
// once every other entry is met; then every child row of a visited folder that the run did not
// stamp goes to handle_vanished_item. Folders are opened from the sync root without following a
// link; a folder that is missing or turns out to be a link counts as not found and its children are
// sought as vanished. Directories are read without the StateDb lock, one transaction per batch
// of entries and per page of children; folders whose children one batch stamped are not read
// again while nothing but the run's stamps has written since (one look for such folders visited
// in a row). Blocking; errors end the scan (Io for a folder that cannot be read), with the
// batches committed before kept.
Result<void> scan_subtrees(ScanContext& ctx, std::vector<std::int64_t> folder_ids);

}  // namespace zimbrel::core::engine
