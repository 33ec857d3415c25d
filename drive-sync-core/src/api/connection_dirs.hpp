#pragma once

#include <filesystem>
#include <vector>

#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// home/"connections"/{id as hyphenated lower-case text}.
std::filesystem::path connection_dir(const std::filesystem::path& home, const ConnectionId& id);

// Whether folder holds a regular "state.db" (followed through links).
bool holds_state_db(const std::filesystem::path& folder);

// The connections stored under home/"connections": entries whose name parses as a UUID (in any
// form the parser takes) and that hold a regular "state.db" (followed through links), sorted by
// their 16 bytes. A missing folder is the empty list; any other failure to read it is Io.
Result<std::vector<ConnectionId>> list_connection_ids(const std::filesystem::path& home);

}  // namespace zimbrel::core::api
