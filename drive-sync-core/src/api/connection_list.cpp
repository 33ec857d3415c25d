// The CoreApi's list of open connections.
#include <algorithm>

#include "api/core_api.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::api {
namespace {

// The setting `mode` as it is now; the mode the session opened with when it cannot be read.
SyncMode current_mode(const Session& session) {
  store::Tx tx = session.db->lock();
  auto text = store::read_setting(tx.connection(), "mode");
  if (!text || !*text) return session.record.mode;
  return parse_mode(**text).value_or(session.record.mode);
}

ConnectionSummary summarize(const Session& session) {
  const store::ConnectionRecord& record = session.record;
  return ConnectionSummary{
      .server_url = record.server_url,
      .server_name = record.server_info.server_name,
      .email = record.email,
      .display_name = record.display_name,
      .sync_root = record.sync_root,
      .id = session.id,
      .device_id = record.device_id,
      .mode = current_mode(session),
  };
}

}  // namespace

std::vector<ConnectionSummary> CoreApi::list_connections() const {
  std::vector<ConnectionSummary> summaries;
  {
    // Held while the modes are read, so the list is of one moment of the registry.
    std::shared_lock lock(sessions_mu_);
    summaries.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) summaries.push_back(summarize(*session));
  }
  std::sort(summaries.begin(), summaries.end(),
            [](const ConnectionSummary& a, const ConnectionSummary& b) { return a.id < b.id; });
  return summaries;
}

std::vector<ConnectionId> CoreApi::connection_ids() const {
  std::vector<ConnectionId> ids;
  std::shared_lock lock(sessions_mu_);
  ids.reserve(sessions_.size());
  // The map keeps its keys in order.
  for (const auto& [id, session] : sessions_) ids.push_back(id);
  return ids;
}

}  // namespace zimbrel::core::api
