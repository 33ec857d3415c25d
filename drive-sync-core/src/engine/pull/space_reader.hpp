#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "remote/changes.hpp"
#include "remote/client.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// Snapshots one reading of a space may start; a fourth fails it.
inline constexpr std::uint32_t kMaxSnapshotsPerReading = 3;

// What the engine does with the pages of a reading. Each call is a blocking job (it runs on the
// blocking pool) given the space's row as read before the page was asked for; the next page is
// asked for only after it returned.
class SpacePageApplier {
 public:
  virtual ~SpacePageApplier() = default;

  // One BEGIN IMMEDIATE transaction that applies the changes in order, checks the invariants
  // of the page and stores `next_cursor` as the row's cursor; a rejected page rolls back whole.
  // `page.snapshot_required` is false.
  virtual Result<void> apply_change_page(const store::SpaceRow& space,
                                         const remote::ChangesResponse& page) = 0;
  // Applies the nodes of one tree page in one transaction, stamped with the snapshot's
  // `generation` (the new "remote_gen").
  virtual Result<void> apply_tree_page(const store::SpaceRow& space,
                                       const remote::TreeResponse& page,
                                       std::int64_t generation) = 0;
  // After the last tree page: its own clean-up, ending with one transaction that stores
  // `snapshot_seq` (0 when none) as the row's cursor and sets synced_once.
  virtual Result<void> finish_snapshot(const store::SpaceRow& space,
                                       std::optional<std::uint64_t> snapshot_seq,
                                       std::int64_t generation) = 0;
};

// Brings one space up to the server's state: follows the change feed from the row's cursor
// while synced_once is set, and otherwise takes a tree snapshot and returns to the feed from
// its position. The row is re-read (under the lock, on the blocking pool) before every request;
// a row that is gone or being removed ends the reading quietly.
//
// Only the answer field snapshot_required switches the feed to a snapshot (synced_once cleared
// in its own transaction, the cursor left alone). A tree-page request answered SNAPSHOT_REQUIRED
// starts the snapshot again; at most kMaxSnapshotsPerReading start, then Protocol "server keeps
// asking for a snapshot". Every snapshot first raises the meta counter "remote_gen". A feed page
// with has_more, no changes and the cursor unchanged, or a tree page whose next_page_token is
// the token just sent, ends the reading with Protocol "server made no progress". Every other
// failure ends the reading with that error; pages already applied stay.
//
// Runs on a Runtime worker (it uses spawn_blocking); never holds the lock across a request.
// The client, the database and the applier must outlive the call.
boost::asio::awaitable<Result<void>> read_space(const remote::RemoteClient& client,
                                                store::StateDb& db, SpacePageApplier& applier,
                                                Uuid space_id);

}  // namespace zimbrel::core::engine
