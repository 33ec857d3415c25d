// The full local scan: every synchronised space walked from its root folder, after the check
// that every space's folder stands where it belongs. Blocking; see full_scan_blocking.hpp for
// the run loop's asynchronous entry.
#pragma once

#include <cstdint>

#include "engine/scan/scan_context.hpp"
#include "events/item_change.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {

// The blocking job: scan_all_spaces with a list of its own, whose events are delivered (and
// whose rescan request is passed on) whatever the result.
Result<ScanCounts> full_scan_job(EngineShared& engine);

// check_space_roots, then scan_space_subtree of every space that is synced, not being removed
// and has a root item, in id order; the counts summed. The first error ends it; spaces scanned
// before keep their committed results.
Result<ScanCounts> scan_all_spaces(EngineShared& engine, events::ItemChangeList& changes);

// One scan run over the subtree of the folder item `folder_id` of `space`, with a fresh
// generation.
Result<ScanCounts> scan_space_subtree(EngineShared& engine, const store::SpaceRow& space,
                                      std::int64_t folder_id, events::ItemChangeList& changes);

// scan_space_subtree that records only the user's moves of the space's items (moves_only), for a
// space whose first fetch is still running.
Result<ScanCounts> scan_subtree_moves(EngineShared& engine, const store::SpaceRow& space,
                                      std::int64_t folder_id, events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
