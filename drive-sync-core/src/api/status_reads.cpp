/*
 * Reads a connection's status and its due work from the database, without an engine. Each function
 * takes the lock once and keeps it for all its reads, so they describe one state. The status is
 * built in layers whose order matters: the facts, then the error of a waiting row, then the live
 * report and the pause, and last the revocation, which overrides the state and error set before
 * it.
 */
#include "api/status_reads.hpp"

#include "api/revocation.hpp"
#include "engine/base/engine_status.hpp"
#include "store/download_queue.hpp"
#include "store/settings.hpp"
#include "store/status_queries.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::api {

Result<events::StatusSnapshot> read_side_status(store::StateDb& db, Micros now,
                                                const std::optional<store::EngineReport>& report) {
  store::Tx tx = db.lock();
  store::Connection& conn = tx.connection();
  auto facts = engine::read_status_facts(conn, now);
  if (!facts) return std::unexpected(facts.error());
  auto paused_text = store::read_setting(conn, "paused");
  if (!paused_text) return std::unexpected(paused_text.error());
  auto revoked = store::connection_revoked(conn);
  if (!revoked) return std::unexpected(revoked.error());
  // While a row waits, the failure that deferred it is the error the engine shows too.
  if (!facts->failed_error && facts->totals.next_due) {
    auto waiting = store::waiting_failed_error(conn, now);
    if (!waiting) return std::unexpected(waiting.error());
    facts->failed_error = std::move(*waiting);
  }

  // Without a report a default one stands in, so status_from is applied the same way in both
  // cases.
  const store::EngineReport live = report.value_or(store::EngineReport{});
  const std::uint8_t pause_reason =
      *paused_text == "1" ? events::kPausedBySetting : events::kNotPaused;
  // Moves `facts` away, so failed_error has to be settled before this call.
  events::StatusSnapshot status = engine::status_from(live, pause_reason, std::move(*facts));
  if (*revoked) {
    status.state = events::EngineState::Error;
    // Whatever else failed, this is what the user must act on.
    status.last_error = std::string(kRevokedConnectionText);
  }
  return status;
}

Result<bool> pending_work_due(store::StateDb& db, Micros now) {
  store::Tx tx = db.lock();
  auto upload = store::next_upload_row(tx.connection(), now, 0);
  if (!upload) return std::unexpected(upload.error());
  // One due upload settles the answer, and the download queue is then not read.
  if (*upload) return true;
  auto download = store::next_download_row(tx.connection(), now);
  if (!download) return std::unexpected(download.error());
  return download->has_value();
}

}  // namespace zimbrel::core::api
