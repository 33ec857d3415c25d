/*
 * Connects the reading loop of read_space to the engine's page functions. pull_space makes one
 * applier per reading, and read_space calls it back for each page; every call checks the sync root
 * before it applies anything. The applier carries the skipped nodes and the log position from one
 * tree page to the next.
 */
#include "engine/pull/space_pull.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/pull/changes_page.hpp"
#include "engine/pull/snapshot_finish.hpp"
#include "remote/client.hpp"

namespace zimbrel::core::engine {

Result<void> EngineSpacePageApplier::apply_change_page(const store::SpaceRow& space,
                                                       const remote::ChangesResponse& page) {
  // A pull that began before the root was swapped must not land its pages in the other folder:
  // a page refused keeps the cursor, and the pass after the root is back brings it.
  if (auto ours = check_root(engine_); !ours) return ours;
  auto applied = apply_changes_page(engine_, space, page.changes, page.next_cursor);
  // Only after the page is applied: a failed page is read again.
  if (applied) engine_.remote->own_commits().forget_through(space.id, page.next_cursor);
  return applied;
}

Result<void> EngineSpacePageApplier::apply_tree_page(const store::SpaceRow& space,
                                                     const remote::TreeResponse& page,
                                                     std::int64_t generation) {
  if (auto ours = check_root(engine_); !ours) return ours;
  // A new generation means the first page of a snapshot, also of one started again, which must not
  // inherit nodes skipped by the one before.
  if (generation != skipped_generation_) {
    skipped_.clear();
    skipped_generation_ = generation;
    snapshot_seq_ = page.changelog_seq;
  }
  return apply_snapshot_page(engine_, space, page.nodes, generation, snapshot_seq_, skipped_);
}

Result<void> EngineSpacePageApplier::finish_snapshot(const store::SpaceRow& space,
                                                     std::optional<std::uint64_t> snapshot_seq,
                                                     std::int64_t generation) {
  if (auto ours = check_root(engine_); !ours) return ours;
  // Without the qualifier the name would find this member function.
  return engine::finish_snapshot(engine_, space, snapshot_seq, generation);
}

boost::asio::awaitable<Result<void>> pull_space(EngineShared& engine, Uuid space_id) {
  // Lives in the coroutine's frame, so it outlasts the awaited reading that holds a reference to
  // it.
  EngineSpacePageApplier applier(engine);
  co_return co_await read_space(*engine.remote, *engine.db, applier, space_id);
}

}  // namespace zimbrel::core::engine
