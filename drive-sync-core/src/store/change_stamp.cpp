/*
 * Builds the stamps that tell whether earlier reads are stale, by pairing a data version with a
 * count of this connection's own writes. The routes differ in where the version comes from: a
 * fresh read, the connection's note of the last one, the caller, or the values published for
 * readers without the lock.
 */
#include "store/change_stamp.hpp"

#include "store/command_log.hpp"

namespace zimbrel::core::store {

Result<ChangeStamp> read_change_stamp(Connection& conn) {
  auto version = data_version(conn);
  if (!version) return std::unexpected(std::move(version.error()));
  return change_stamp(conn, *version);
}

Result<ChangeStamp> latest_change_stamp(Connection& conn) {
  // A failed version read clears the note, so the next call here falls through to a new read.
  if (auto last = conn.last_data_version()) return change_stamp(conn, *last);
  return read_change_stamp(conn);
}

Result<ChangeStamp> latest_download_queue_stamp(Connection& conn) {
  auto stamp = latest_change_stamp(conn);
  if (!stamp) return stamp;
  stamp->own_changes = conn.download_queue_changes();
  return stamp;
}

std::optional<ChangeStamp> published_download_queue_stamp(const StateDb& db) {
  const Connection::Published now = db.published();
  if (!now.data_version) return std::nullopt;
  return ChangeStamp{.data_version = *now.data_version, .own_changes = now.download_queue_changes};
}

ChangeStamp change_stamp(const Connection& conn, std::int64_t data_version) {
  return ChangeStamp{.data_version = data_version, .own_changes = conn.total_changes()};
}

}  // namespace zimbrel::core::store
