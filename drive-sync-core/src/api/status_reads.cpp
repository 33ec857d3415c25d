#include "api/status_reads.hpp"

#include "api/revocation.hpp"
#include "store/download_queue.hpp"
#include "store/settings.hpp"
#include "store/status_queries.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::api {

Result<StatusSnapshot> read_side_status(store::StateDb& db, Micros now) {
  store::Tx tx = db.lock();
  store::Connection& conn = tx.connection();
  auto totals = store::queue_totals(conn, now);
  if (!totals) return std::unexpected(totals.error());
  auto items = store::count_items(conn);
  if (!items) return std::unexpected(items.error());
  auto failed = store::first_failed_error(conn);
  if (!failed) return std::unexpected(failed.error());
  auto paused_text = store::read_setting(conn, "paused");
  if (!paused_text) return std::unexpected(paused_text.error());
  auto revoked = store::connection_revoked(conn);
  if (!revoked) return std::unexpected(revoked.error());
  // While a row waits, the failure that deferred it is the daemon's error too.
  if (!*failed && totals->next_due) {
    failed = store::waiting_failed_error(conn, now);
    if (!failed) return std::unexpected(failed.error());
  }

  const bool paused = *paused_text == "1";
  StatusSnapshot status;
  status.last_error = std::move(*failed);
  status.uploads = totals->uploads;
  status.downloads = totals->downloads;
  status.upload_bytes = totals->upload_bytes;
  status.download_bytes = totals->download_bytes;
  status.conflicts = totals->conflicts;
  status.items = *items;
  status.push = false;
  status.engine_here = false;
  status.pause_reason = paused ? kPausedBySetting : kNotPaused;
  if (*revoked) {
    status.state = EngineState::Error;
    // Whatever else failed, this is what the user must act on.
    status.last_error = std::string(kRevokedConnectionText);
  } else if (paused) {
    status.state = EngineState::Paused;
  } else if (totals->next_due && status.last_error) {
    // The engine's rule: work that waits for a retry after a failure is not syncing.
    status.state = EngineState::Error;
  } else if (totals->uploads + totals->downloads != 0) {
    status.state = EngineState::Syncing;
  } else {
    status.state = EngineState::Idle;
  }
  return status;
}

Result<bool> pending_work_due(store::StateDb& db, Micros now) {
  store::Tx tx = db.lock();
  auto upload = store::next_upload_row(tx.connection(), now, 0);
  if (!upload) return std::unexpected(upload.error());
  if (*upload) return true;
  auto download = store::next_download_row(tx.connection(), now);
  if (!download) return std::unexpected(download.error());
  return download->has_value();
}

}  // namespace zimbrel::core::api
