// What a client hands to the account operations and what the device flow gives back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "values/connection_id.hpp"
#include "values/sync_mode.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::api {

// A password login that becomes a new connection.
struct AddAccountRequest {
  std::string server_url;                          // as typed
  std::string email;                               // trimmed before it is sent
  std::string password;                            // sent as given
  std::string device_name;                         // trimmed; must hold something then
  std::optional<std::string> totp;                 // sent as given, only when present
  std::optional<std::filesystem::path> sync_root;  // none: the default folder in $HOME
  std::optional<SyncMode> mode;                    // none: all_local
};

// A browser link: the same, without the account's secrets.
struct DeviceFlowRequest {
  std::string server_url;
  std::string device_name;
  std::optional<std::filesystem::path> sync_root;
  std::optional<SyncMode> mode;
};

// What the user needs to approve a started flow, and the flow's key for the polls.
struct DeviceFlowStart {
  std::string user_code;         // "ABCD-1234", checked
  std::string verification_url;  // "{server}/app/device?code={user_code}", built here
  Uuid flow_id;
  Micros expires_at = 0;  // the server's, unchanged
};

// What one poll step found.
struct DeviceFlowOutcome {
  enum class Kind : std::uint8_t { Pending, Linked, Denied, Expired };
  Kind kind = Kind::Pending;
  std::optional<ConnectionId> connection;  // present exactly when Linked

  friend bool operator==(const DeviceFlowOutcome&, const DeviceFlowOutcome&) = default;
};

}  // namespace zimbrel::core::api
