// Turning a successful login into a connection of this process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "remote/server_url.hpp"
#include "store/state_db.hpp"
#include "values/connection_id.hpp"
#include "values/core_error.hpp"
#include "values/sync_mode.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::core::api {

class CoreApi;

// Makes the connection a login created: a new id, the sync root (given, or the default folder),
// the connection folder with its state.db and account rows, the optional mode row, the device
// token in the secret store, and an open session with its engine running here, registered under
// the id. The caller holds the api's add_account_lock and passes a trimmed, non-empty device
// name. Blocking; not on a runtime thread.
//
// After any failure the login is undone before the error is returned: the device is unlinked
// with its new token, the token cleared and the connection folder removed, each failure of
// these dropped. A sync root created on the way stays. No error carries the token.
Result<ConnectionId> create_connection(CoreApi& api, const remote::ServerUrl& server,
                                       const std::string& device_name,
                                       const std::optional<std::filesystem::path>& sync_root,
                                       std::optional<SyncMode> mode,
                                       const wire::DeviceLoginResponse& login);

// Sets the setting "mode" to "save_space" or "all_local" under the database's lock, outside any
// transaction.
Result<void> write_mode_setting(store::StateDb& db, bool save_space);

}  // namespace zimbrel::core::api
