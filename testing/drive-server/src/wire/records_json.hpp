// The server's records in their JSON forms, members in declaration order. Optional members
// are written as null when absent.
#pragma once

#include <nlohmann/json.hpp>

#include "server_types.hpp"
#include "wire/api_error.hpp"

namespace zimbrel::testing::drive_server {

using Json = nlohmann::ordered_json;

Json node_json(const NodeInfo& node);
Json version_json(const VersionInfo& version);
Json manifest_json(const std::vector<ManifestEntry>& manifest);
Json error_json(const ApiError& error);

const char* permission_text(Permission permission);
const char* space_kind_text(SpaceKind kind);

}  // namespace zimbrel::testing::drive_server
