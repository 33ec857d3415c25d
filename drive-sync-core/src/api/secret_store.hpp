#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::api {

// Where device tokens are kept: text values named by keys. Operations may run on several
// threads at once. Every failure is a SecretStore error whose text never holds a secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored secret, or none when nothing is stored under the key.
  virtual Result<std::optional<std::string>> lookup(std::string_view key) const = 0;
  // Replaces any earlier secret of the key.
  virtual Result<void> store(std::string_view key, std::string_view secret) const = 0;
  // A key with nothing stored counts as cleared.
  virtual Result<void> clear(std::string_view key) const = 0;
};

// "device-token:{id}": the key of a connection's device token.
std::string device_token_key(const ConnectionId& id);

}  // namespace zimbrel::core::api
