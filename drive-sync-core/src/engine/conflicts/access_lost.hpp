// A space that no longer takes this device's changes: it became read-only, or access to it is
// gone.
#pragma once

#include <cstdint>

#include "events/item_change.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Unsynchronized items read per page, each page in its own transaction.
inline constexpr std::int64_t kLostItemPage = 512;

// Keeps every unsynchronized change of the space and stops its uploads, in short transactions
// that each take the StateDb lock: never call it with the lock held. First the space's queued
// uploads are dropped and committed; then the unsynchronized items (local changes, or never
// uploaded; the root excepted) are walked in keyset pages of kLostItemPage, each row loaded
// again: a local version is kept (keep_local_version, record_conflict, or the staged edit with
// an adapter off paths: handle_lost_item), an item the server never knew is forgotten, an edited
// file gets its server version back (restore_item, fetched anew); a folder the server knows
// stays. Then the space's root is made read-only through the adapter and one problem record
// reports the outcome (none when access is gone and nothing was kept). `access_lost` is false
// when the space became read-only. A missing space row does nothing. The first error ends it:
// earlier transactions stay committed, the failing one rolls back, moves on disk stay. Records
// are only collected: the caller delivers them (deliver_job_changes), after a failure too.
Result<void> handle_access_lost(const EngineShared& engine, const Uuid& space_id, bool access_lost,
                                events::ItemChangeList& changes);

// What the upload job runs, on the blocking pool, when the server refuses an upload with
// READ_ONLY_SPACE: the space's row gets permission read and is committed before anything else
// (so the space is never chosen to hold its own copies), then handle_access_lost runs, the
// rescan it asks for is passed on and its records delivered, whatever it returned. Takes the
// StateDb lock per transaction: never call it with the lock held. Its result is that of
// handle_access_lost, or the error of the first transaction.
Result<void> apply_read_only_space(EngineShared& engine, const Uuid& space_id);

}  // namespace zimbrel::core::engine
