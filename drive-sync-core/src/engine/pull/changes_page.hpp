// The two page tasks of a space's pull: a page of the change feed, or a page of a tree
// snapshot, each applied in one BEGIN IMMEDIATE transaction.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "remote/changes.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Applies the changes in order (each seq above the one before, the first above the row's
// cursor, compared unsigned: else Protocol "changes are not in ascending order") and stores
// `next_cursor` as the space's cursor (below the last seq, or below the row's cursor for an
// empty page: Protocol "next_cursor is behind the returned changes"), all in one transaction
// that holds the StateDb lock across the adapter calls. A failure rolls the page back whole,
// cursor included; what the adapter did stays. Afterwards, with the lock released and also
// after a failure, a requested rescan is passed on and the records are delivered. A first run
// that meets the disk ahead of its rows (ask_for_scan) is rolled back, the full scan runs, and
// the page runs once more, asking no more. Blocking.
Result<void> apply_changes_page(EngineShared& engine, const store::SpaceRow& space,
                                const std::vector<remote::Change>& changes,
                                std::uint64_t next_cursor);

// Applies the nodes of one tree page in order, stamped with `generation`, in one transaction;
// moves no cursor. Otherwise as apply_changes_page, but the scan before the second run is of
// this space alone (the full scan passes over a space until its fetch ends), and a space not
// yet fetched whole once (synced_once clear and cursor 0) runs its page once, asking no scan.
// `skipped` holds the nodes earlier pages of the snapshot skipped without a place, whose
// children are skipped too; the page adds its own when it succeeds. `read_at` is where the
// snapshot stands in the change log. Blocking.
Result<void> apply_snapshot_page(EngineShared& engine, const store::SpaceRow& space,
                                 const std::vector<wire::Node>& nodes, std::int64_t generation,
                                 std::uint64_t read_at, std::set<Uuid>& skipped);

}  // namespace zimbrel::core::engine
