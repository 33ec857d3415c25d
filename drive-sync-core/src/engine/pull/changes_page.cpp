#include "engine/pull/changes_page.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/pull/apply_change.hpp"
#include "engine/pull/apply_context.hpp"
#include "engine/scan/full_scan.hpp"

namespace zimbrel::core::engine {
namespace {

// `apply(context, conn)` inside one transaction on a fresh context; the records go out after.
// With `scan_asked` given, the context may ask for a scan first, and tells whether it did.
template <typename F>
Result<void> run_page(EngineShared& engine, const store::SpaceRow& space, ApplyMode mode,
                      std::int64_t generation, F&& apply, bool* scan_asked = nullptr) {
  events::ItemChangeList changes;
  std::vector<MadeEntry> made;
  Result<void> done;
  {
    store::Tx tx = engine.db->lock();
    store::Connection& conn = tx.connection();
    done = tx.immediate_transaction([&] {
      ApplyContext context{.mode = mode,
                           .remote_gen = generation,
                           .engine = engine,
                           .space = space,
                           .changes = changes,
                           .made = &made,
                           .scan_first = scan_asked != nullptr};
      auto applied = apply(context, conn);
      if (scan_asked != nullptr) *scan_asked = context.scan_asked;
      return applied;
    });
    if (!done) take_back_made_entries(engine, made);
  }
  deliver_job_changes(engine, changes);
  return done;
}

// A space fetched whole before: its cursor leaves 0 only with the end of its first fetch. Before
// that its tree is not yet the server's, and a scan would take the user's files there for new
// items that a later page may still match.
bool fetched_before(const store::SpaceRow& space) { return space.synced_once || space.cursor != 0; }

// Records what the user did on disk before a page runs again. A space waiting to be fetched
// whole is passed over by the full scan until its fetch ends, so its own tree is scanned; in its
// first fetch only for the user's moves of what earlier pages made: without them a retry would
// make a renamed folder again under its old name for what it places in it.
Result<void> scan_for_page(EngineShared& engine, const store::SpaceRow& space) {
  if (space.synced_once) {
    auto scanned = full_scan_job(engine);
    if (!scanned) return std::unexpected(std::move(scanned.error()));
    return {};
  }
  if (space.removing || !space.root_item_id) return {};
  events::ItemChangeList changes;
  auto scanned = fetched_before(space)
                     ? scan_space_subtree(engine, space, *space.root_item_id, changes)
                     : scan_subtree_moves(engine, space, *space.root_item_id, changes);
  deliver_job_changes(engine, changes);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  return {};
}

}  // namespace

Result<void> apply_changes_page(EngineShared& engine, const store::SpaceRow& space,
                                const std::vector<remote::Change>& changes,
                                std::uint64_t next_cursor) {
  const auto apply = [&](ApplyContext& context, store::Connection& conn) -> Result<void> {
    // Stored signed, meant unsigned.
    auto previous = static_cast<std::uint64_t>(space.cursor);
    for (const remote::Change& change : changes) {
      if (change.seq <= previous) {
        return fail(CoreError::protocol("changes are not in ascending order"));
      }
      context.read_at = change.seq;
      auto applied = apply_change(context, conn, change.op, change.node);
      if (!applied) return applied;
      previous = change.seq;
    }
    if (next_cursor < previous) {
      return fail(CoreError::protocol("next_cursor is behind the returned changes"));
    }
    return store::set_space_column(conn, "cursor", space.id,
                                   static_cast<std::int64_t>(next_cursor));
  };
  bool scan_asked = false;
  auto done = run_page(engine, space, ApplyMode::ChangesPage, 0, apply, &scan_asked);
  if (done || !scan_asked) return done;
  // The user moved or removed what a change is about and the scan has not recorded it: recorded
  // first, the change finds the item where it went. Once only: what is still missing after it
  // is left as before.
  if (auto scanned = scan_for_page(engine, space); !scanned) return scanned;
  return run_page(engine, space, ApplyMode::ChangesPage, 0, apply);
}

Result<void> apply_snapshot_page(EngineShared& engine, const store::SpaceRow& space,
                                 const std::vector<wire::Node>& nodes, std::int64_t generation,
                                 std::uint64_t read_at, std::set<Uuid>& skipped) {
  const auto apply = [&](ApplyContext& context, store::Connection& conn) -> Result<void> {
    context.skipped = skipped;
    context.read_at = read_at;
    for (const wire::Node& node : nodes) {
      auto applied = apply_change(context, conn, remote::ChangeOp::Unknown, node);
      if (!applied) return applied;
    }
    skipped = std::move(context.skipped);
    return {};
  };
  // As a changes page: the user's unscanned moves are recorded first, or the snapshot's end would
  // pass the versions left behind for good (moves only in a first fetch, see scan_for_page).
  bool scan_asked = false;
  auto done = run_page(engine, space, ApplyMode::SnapshotPage, generation, apply, &scan_asked);
  if (done || !scan_asked) return done;
  if (auto scanned = scan_for_page(engine, space); !scanned) return scanned;
  return run_page(engine, space, ApplyMode::SnapshotPage, generation, apply);
}

}  // namespace zimbrel::core::engine
