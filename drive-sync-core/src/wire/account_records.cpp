/*
 * Binds the account records to the generic JSON codec; the functions only pick a record type or
 * copy fields, so the format rules stay in json_fields and Codec.
 */
#include "wire/account_records.hpp"

namespace zimbrel::core::wire {

common::ChunkParams chunk_params_of(const ServerInfo& info) {
  return common::ChunkParams{info.chunk_min, info.chunk_avg, info.chunk_max};
}

Result<DeviceLoginResponse> read_device_login_response(std::string_view body) {
  return read_json<DeviceLoginResponse>(body);
}

std::string write_server_info(const ServerInfo& info) { return write_json(info); }

Result<ServerInfo> read_server_info(std::string_view text) { return read_json<ServerInfo>(text); }

}  // namespace zimbrel::core::wire
