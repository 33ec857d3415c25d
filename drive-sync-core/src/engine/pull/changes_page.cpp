#include "engine/pull/changes_page.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/pull/apply_change.hpp"
#include "engine/pull/apply_context.hpp"

namespace zimbrel::core::engine {
namespace {

// `apply(context, conn)` inside one transaction on a fresh context; the records go out after.
template <typename F>
Result<void> run_page(api::EngineShared& engine, const store::SpaceRow& space, ApplyMode mode,
                      std::int64_t generation, F&& apply) {
  api::ItemChangeList changes;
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
                           .made = &made};
      return apply(context, conn);
    });
    if (!done) take_back_made_entries(engine, made);
  }
  deliver_job_changes(engine, changes);
  return done;
}

}  // namespace

Result<void> apply_changes_page(api::EngineShared& engine, const store::SpaceRow& space,
                                const std::vector<remote::Change>& changes,
                                std::uint64_t next_cursor) {
  return run_page(
      engine, space, ApplyMode::ChangesPage, 0,
      [&](ApplyContext& context, store::Connection& conn) -> Result<void> {
        // Stored signed, meant unsigned.
        auto previous = static_cast<std::uint64_t>(space.cursor);
        for (const remote::Change& change : changes) {
          if (change.seq <= previous) {
            return fail(CoreError::protocol("changes are not in ascending order"));
          }
          auto applied = apply_change(context, conn, change.op, change.node);
          if (!applied) return applied;
          previous = change.seq;
        }
        if (next_cursor < previous) {
          return fail(CoreError::protocol("next_cursor is behind the returned changes"));
        }
        return store::set_space_column(conn, "cursor", space.id,
                                       static_cast<std::int64_t>(next_cursor));
      });
}

Result<void> apply_snapshot_page(api::EngineShared& engine, const store::SpaceRow& space,
                                 const std::vector<remote::Node>& nodes, std::int64_t generation) {
  return run_page(engine, space, ApplyMode::SnapshotPage, generation,
                  [&](ApplyContext& context, store::Connection& conn) -> Result<void> {
                    for (const remote::Node& node : nodes) {
                      auto applied = apply_change(context, conn, remote::ChangeOp::Unknown, node);
                      if (!applied) return applied;
                    }
                    return {};
                  });
}

}  // namespace zimbrel::core::engine
