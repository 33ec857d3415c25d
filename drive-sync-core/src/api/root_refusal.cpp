// CoreApi::sync_root_refusal: a root compared with every other connection of the home folder.
#include <algorithm>
#include <shared_mutex>
#include <system_error>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/sync_root_choice.hpp"
#include "store/connection_record.hpp"
#include "store/state_db.hpp"

namespace zimbrel::core::api {
namespace {

// The sync root a connection's state.db holds, read read-side; none when it cannot be read.
std::optional<std::filesystem::path> stored_sync_root(const std::filesystem::path& home,
                                                      const ConnectionId& id) {
  auto db = store::open_state_db(connection_dir(home, id) / "state.db", true);
  if (!db) return std::nullopt;
  auto record = store::load_connection_record(**db);
  if (!record) return std::nullopt;
  return record->sync_root;
}

}  // namespace

std::optional<CoreError> CoreApi::sync_root_refusal(
    const std::filesystem::path& root, const std::optional<ConnectionId>& except) const {
  std::error_code ec;
  // A relative root is taken from the working directory, as the folder itself will be.
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  std::vector<OtherRoot> others;
  {
    std::shared_lock lock(sessions_mu_);
    for (const auto& [id, session] : sessions_) {
      if (id != except) others.push_back({id, session->record.sync_root});
    }
  }
  // Every connection of the home folder counts, whether it opened before this one, failed to
  // open or opens later: which of two overlapping roots is refused must not hang on the order.
  auto ids = list_connection_ids(config_.home);
  for (const ConnectionId& id : ids ? *ids : std::vector<ConnectionId>{}) {
    if (id == except) continue;
    if (std::any_of(others.begin(), others.end(), [&](const OtherRoot& o) { return o.id == id; })) {
      continue;
    }
    if (auto stored = stored_sync_root(config_.home, id)) others.push_back({id, *stored});
  }
  return root_overlap_refusal(root, others, config_.home, cwd, except.has_value());
}

}  // namespace zimbrel::core::api
