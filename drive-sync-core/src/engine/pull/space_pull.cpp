#include "engine/pull/space_pull.hpp"

#include "engine/base/engine_shared.hpp"
#include "engine/pull/changes_page.hpp"
#include "engine/pull/snapshot_finish.hpp"

namespace zimbrel::core::engine {

Result<void> EngineSpacePageApplier::apply_change_page(const store::SpaceRow& space,
                                                       const remote::ChangesResponse& page) {
  return apply_changes_page(engine_, space, page.changes, page.next_cursor);
}

Result<void> EngineSpacePageApplier::apply_tree_page(const store::SpaceRow& space,
                                                     const remote::TreeResponse& page,
                                                     std::int64_t generation) {
  if (generation != skipped_generation_) {
    skipped_.clear();
    skipped_generation_ = generation;
  }
  return apply_snapshot_page(engine_, space, page.nodes, generation, skipped_);
}

Result<void> EngineSpacePageApplier::finish_snapshot(const store::SpaceRow& space,
                                                     std::optional<std::uint64_t> snapshot_seq,
                                                     std::int64_t generation) {
  return engine::finish_snapshot(engine_, space, snapshot_seq, generation);
}

boost::asio::awaitable<Result<void>> pull_space(api::EngineShared& engine, Uuid space_id) {
  EngineSpacePageApplier applier(engine);
  co_return co_await remote::read_space(*engine.remote, *engine.db, applier, space_id);
}

}  // namespace zimbrel::core::engine
