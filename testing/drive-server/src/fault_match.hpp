#pragma once

#include <string>

#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

// Whether a request matches a method ("" any) and a path pattern as FaultRule::path has it.
bool request_matches(const std::string& method, const std::string& pattern,
                     const RecordedRequest& request);

}  // namespace zimbrel::testing::drive_server
