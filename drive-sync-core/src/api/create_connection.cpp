#include "api/create_connection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "api/open_session.hpp"
#include "api/private_state.hpp"
#include "api/sync_root_choice.hpp"
#include "local/root_record.hpp"
#include "remote/client.hpp"
#include "remote/request.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "store/connection_record.hpp"
#include "store/engine_lock.hpp"
#include "store/settings.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::api {
namespace {

CoreError io_of(const std::error_code& ec) { return CoreError::io_errno(ec.value()); }

// A root recorded for a connection this client does not have (its home was lost, or the folder
// came from another home) stays refused, as nothing here tells whose files it holds; the refusal
// says how the user frees it. One recorded for a connection of this client is that one's.
CoreError with_way_out(const CoreApi& api, const std::filesystem::path& root, CoreError refusal) {
  auto owner = local::recorded_connection(root);
  if (!owner) return refusal;
  // Every connection of the home, open here or not.
  auto ids = list_connection_ids(api.config().home);
  if (!ids) return refusal;
  if (*owner && std::find(ids->begin(), ids->end(), **owner) != ids->end()) return refusal;
  return CoreError::invalid_input(
      fmt::format("{}, which this client does not have; remove {} to sync the folder here",
                  refusal.detail(), local::root_record_path(root).string()));
}

// Creates the folder and its missing parents (0777 before the umask; an existing folder is
// fine) and gives its canonical absolute path, links resolved: what the connection stores.
Result<std::filesystem::path> make_sync_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(io_of(ec));
  std::filesystem::path resolved = std::filesystem::canonical(root, ec);
  if (ec) return fail(io_of(ec));
  return resolved;
}

Result<void> store_rows(CoreApi& api, const std::filesystem::path& state_db,
                        const remote::ServerUrl& server, const std::string& device_name,
                        const std::filesystem::path& sync_root,
                        const wire::DeviceLoginResponse& login) {
  auto db = store::open_state_db(state_db, false);
  if (!db) return std::unexpected(std::move(db.error()));
  const store::AccountRows rows{
      .server_url = server.url,
      .email = login.user.email,
      .display_name = login.user.display_name,
      .device_id = login.device_id,
      .device_name = device_name,
      .server_info = login.server_info,
      .sync_root = sync_root,
      // Written also when empty: an empty row says "the client's locale" as no row would.
      .locale = api.config().locale,
  };
  return store::store_account_rows(**db, rows, api.clock().wall_micros());
}

Result<void> store_mode(const std::filesystem::path& state_db, SyncMode mode) {
  auto db = store::open_state_db(state_db, false);
  if (!db) return std::unexpected(std::move(db.error()));
  return write_mode_setting(**db, mode == SyncMode::SaveSpace);
}

// Steps 2 to 10: everything that must be undone when one of them fails.
Result<std::shared_ptr<Session>> build_connection(
    CoreApi& api, const ConnectionId& id, const remote::ServerUrl& server,
    const std::string& device_name, const std::optional<std::filesystem::path>& given_root,
    std::optional<SyncMode> mode, const wire::DeviceLoginResponse& login) {
  std::filesystem::path root;
  if (given_root) {
    root = *given_root;
  } else {
    auto home = default_sync_root(
        api.env(), default_root_label(login.user.display_name, login.server_info.server_name));
    if (!home) return std::unexpected(std::move(home.error()));
    root = std::move(*home);
  }
  if (auto refused = api.sync_root_refusal(root, std::nullopt)) return fail(std::move(*refused));
  auto resolved = make_sync_root(root);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto recorded = local::root_record_refusal(*resolved, id);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  if (*recorded) return fail(with_way_out(api, *resolved, std::move(**recorded)));

  // Each level the user's alone: the file list and the engine lock are no one else's business.
  const std::filesystem::path folder = connection_dir(api.config().home, id);
  for (const std::filesystem::path& level :
       {folder.parent_path().parent_path(), folder.parent_path(), folder}) {
    if (auto made = make_private_folder(level); !made) return std::unexpected(made.error());
  }
  // Taken before the database makes the connection visible: a daemon already running would
  // otherwise take it at its next tick, and the first sync here could not run.
  auto taken = store::take_engine_lock(folder);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return fail(CoreError::not_engine_process());
  auto lock = std::make_shared<store::EngineLock>(std::move(**taken));
  const std::filesystem::path state_db = folder / "state.db";
  if (auto stored = store_rows(api, state_db, server, device_name, *resolved, login); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (mode) {
    if (auto written = store_mode(state_db, *mode); !written) {
      return std::unexpected(std::move(written.error()));
    }
  }
  if (auto kept = api.secret_store()->store(device_token_key(id), login.device_token); !kept) {
    return std::unexpected(std::move(kept.error()));
  }
  return open_session(api, id, std::move(lock));
}

// Takes back what the login created; every failure here is dropped.
void undo_login(CoreApi& api, const ConnectionId& id, const remote::ServerUrl& server,
                const std::string& token) {
  auto client = remote::build_remote_client(server, token, remote_client_config(api.config()),
                                            api.seams().remote);
  if (client) (void)api.runtime().block_on(remote::unlink_device(**client));
  (void)api.secret_store()->clear(device_token_key(id));
  std::error_code ec;
  std::filesystem::remove_all(connection_dir(api.config().home, id), ec);
}

}  // namespace

Result<ConnectionId> create_connection(CoreApi& api, const remote::ServerUrl& server,
                                       const std::string& device_name,
                                       const std::optional<std::filesystem::path>& sync_root,
                                       std::optional<SyncMode> mode,
                                       const wire::DeviceLoginResponse& login) {
  const ConnectionId id = new_uuid_v7();
  auto session = build_connection(api, id, server, device_name, sync_root, mode, login);
  if (!session) {
    undo_login(api, id, server, login.device_token);
    return std::unexpected(std::move(session.error()));
  }
  // The replaced session, if any, is released here, outside the registry's lock.
  std::shared_ptr<Session> replaced = api.insert_session(id, std::move(*session));
  return id;
}

Result<void> write_mode_setting(store::StateDb& db, bool save_space) {
  store::Tx tx = db.lock();
  return store::set_setting(tx.connection(), "mode",
                            mode_text(save_space ? SyncMode::SaveSpace : SyncMode::AllLocal));
}

}  // namespace zimbrel::core::api
