/*
 * Clears the deferral times of both transfer queues with one fixed UPDATE per table; wake_queues
 * takes the database lock and passes its connection on to reset_queue_delays.
 */
#include "store/queue_wake.hpp"

#include <string_view>

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kResetUploads =
    "UPDATE queue_upload SET not_before = 0 WHERE not_before > 0";
constexpr std::string_view kResetDownloads =
    "UPDATE queue_download SET not_before = 0 WHERE not_before > 0";

Result<void> run(Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto done = st->execute(); !done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

Result<void> reset_queue_delays(Connection& conn) {
  // Without an open transaction the upload reset stays in place even if the download statement
  // then fails.
  if (auto done = run(conn, kResetUploads); !done) return done;
  return run(conn, kResetDownloads);
}

Result<void> wake_queues(StateDb& db) {
  Tx tx = db.lock();
  return reset_queue_delays(tx.connection());
}

}  // namespace zimbrel::core::store
