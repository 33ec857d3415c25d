#pragma once

#include <filesystem>
#include <string>

#include "values/connection_id.hpp"
#include "values/sync_mode.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::api {

// One connection as a client lists it. The record's fields are as they were when the session
// opened; `mode` is read when the summary is made.
struct ConnectionSummary {
  std::string server_url;
  std::string server_name;
  std::string email;
  std::string display_name;
  std::filesystem::path sync_root;
  ConnectionId id;
  Uuid device_id;
  SyncMode mode = SyncMode::AllLocal;

  friend bool operator==(const ConnectionSummary&, const ConnectionSummary&) = default;
};

}  // namespace zimbrel::core::api
