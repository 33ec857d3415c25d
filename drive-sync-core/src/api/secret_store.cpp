/*
 * Builds the key under which a connection's device token is stored.
 */
#include "api/secret_store.hpp"

namespace zimbrel::core::api {

std::string device_token_key(const ConnectionId& id) { return "device-token:" + id.to_string(); }

}  // namespace zimbrel::core::api
