/*
 * Decides whether a user's download request can be settled from content already on this machine.
 * One transaction reads the item's state and picks a route; the handoff of staged content runs
 * after it, outside the lock. The request's gen is checked first, and deletes name it too, so the
 * work applies to the request that was read and not to a newer one.
 */
#include "engine/downloads/hydrate_from_staged.hpp"

#include "engine/base/job_changes.hpp"
#include "engine/staged/staged_handoff.hpp"
#include "store/eviction_checks.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

enum class Route { Settled, Handoff, Download };

Result<Route> route_request(store::Connection& conn, const store::DownloadRequestRow& row) {
  auto current = store::download_request_current(conn, row.item_id, row.gen);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return Route::Settled;  // a newer request replaced this one
  auto leased = store::has_open_eviction_lease(conn, row.item_id);
  if (!leased) return std::unexpected(std::move(leased.error()));
  if (*leased) return fail(CoreError::file_in_use());
  auto item = store::load_item(conn, row.item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) {
    auto gone = store::delete_download_request(conn, row.item_id, row.gen);
    if (!gone) return std::unexpected(std::move(gone.error()));
    return Route::Settled;
  }
  auto staged = store::load_staged(conn, row.item_id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  auto uploading = store::upload_op_queued(conn, row.item_id, store::UploadOp::Content);
  if (!uploading) return std::unexpected(std::move(uploading.error()));
  // One of the three is enough: each means local content that a download could replace before it
  // was uploaded.
  if (*staged || store::has_local_changes((*item)->local_state) || *uploading) {
    return Route::Handoff;
  }
  // The state and the chunk rows change in the same transaction. Chunk reuse accepts files of
  // Hydrated items only, so rows kept for a Placeholder would point at a file that cannot serve.
  if ((*item)->local_state == store::LocalState::Hydrated) {
    auto state = store::set_item_local_state(conn, row.item_id, store::LocalState::Placeholder);
    if (!state) return std::unexpected(std::move(state.error()));
    auto chunks = store::delete_item_chunks(conn, row.item_id);
    if (!chunks) return std::unexpected(std::move(chunks.error()));
  }
  return Route::Download;
}

}  // namespace

Result<bool> hydrate_from_staged(EngineShared& shared, const store::DownloadRequestRow& row) {
  // The lock guard lives only inside this lambda, so it is released before the handoff and before
  // the later delete, which locks the database itself.
  Result<Route> route = [&] {
    auto tx = shared.db->lock();
    return tx.connection().immediate_transaction(
        [&] { return route_request(tx.connection(), row); });
  }();
  if (!route) return std::unexpected(std::move(route.error()));
  if (*route != Route::Handoff) return *route == Route::Settled;

  events::ItemChangeList changes;
  auto served = staged_handoff(shared, row.item_id, changes);
  // Delivered before the result is examined, so changes collected by a handoff that then failed
  // still go out.
  deliver_transfer_changes(shared, changes);
  if (!served) return std::unexpected(std::move(served.error()));
  // When the handoff installed nothing, the request row stays, yet the result is still true, so
  // the caller does not go on to a download.
  if (*served) {
    auto deleted = store::lock_and_delete_download_request(*shared.db, row.item_id, row.gen);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
  }
  return true;
}

}  // namespace zimbrel::core::engine
