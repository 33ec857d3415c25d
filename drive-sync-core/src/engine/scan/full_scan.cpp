/*
 * Scans the folders of synced spaces one after another and sums what each walk counted. Control
 * runs from the job through the loop over spaces to one shared subtree scan, which the two
 * single-folder entry points also use, differing only in the moves_only flag. The change list is
 * passed down by reference and delivered by the job alone, so callers of the other entry points
 * must deliver it themselves.
 */
#include "engine/scan/full_scan.hpp"

#include "engine/base/job_changes.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/scan/scan_walk.hpp"
#include "engine/scan/space_roots.hpp"

namespace zimbrel::core::engine {

Result<ScanCounts> full_scan_job(EngineShared& engine) {
  events::ItemChangeList changes;
  auto counts = scan_all_spaces(engine, changes);
  // Runs before the result is looked at, so events of spaces scanned before an error still go out.
  deliver_job_changes(engine, changes);
  return counts;
}

Result<ScanCounts> scan_all_spaces(EngineShared& engine, events::ItemChangeList& changes) {
  // What another folder lacks is no deletion of this connection's files.
  if (auto ours = check_root(engine); !ours) return std::unexpected(std::move(ours.error()));
  if (auto checked = check_space_roots(engine, changes); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto spaces = store::list_local_spaces(*engine.db);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  ScanCounts total;
  for (const store::SpaceRow& space : *spaces) {
    // The last test also keeps the dereference of root_item_id below valid.
    if (!space.synced_once || space.removing || !space.root_item_id) continue;
    auto counts = scan_space_subtree(engine, space, *space.root_item_id, changes);
    // The total so far is dropped; the caller gets the error alone.
    if (!counts) return counts;
    total += *counts;
  }
  return total;
}

namespace {

Result<ScanCounts> scan_subtree(EngineShared& engine, const store::SpaceRow& space,
                                std::int64_t folder_id, events::ItemChangeList& changes,
                                bool moves_only) {
  // Checked again for each subtree, since the loop over spaces checks once before it starts and
  // other callers come straight here.
  if (auto ours = check_root(engine); !ours) return std::unexpected(std::move(ours.error()));
  auto generation = next_scan_generation(*engine.db);
  if (!generation) return std::unexpected(std::move(generation.error()));
  ScanContext ctx{.engine = engine,
                  .space = space,
                  .changes = changes,
                  .generation = *generation,
                  .moves_only = moves_only};
  if (auto scanned = scan_subtrees(ctx, {folder_id}); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  return ctx.counts;
}

}  // namespace

Result<ScanCounts> scan_space_subtree(EngineShared& engine, const store::SpaceRow& space,
                                      std::int64_t folder_id, events::ItemChangeList& changes) {
  return scan_subtree(engine, space, folder_id, changes, false);
}

Result<ScanCounts> scan_subtree_moves(EngineShared& engine, const store::SpaceRow& space,
                                      std::int64_t folder_id, events::ItemChangeList& changes) {
  return scan_subtree(engine, space, folder_id, changes, true);
}

}  // namespace zimbrel::core::engine
