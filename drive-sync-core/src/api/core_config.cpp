/*
 * Copies the user agent and retry limits of a CoreConfig into the settings each RemoteClient is
 * built with.
 */
#include "api/core_seams.hpp"

namespace zimbrel::core::api {

remote::RemoteClientConfig remote_client_config(const CoreConfig& config) {
  return remote::RemoteClientConfig{
      .user_agent = config.user_agent,
      .retry_base = config.retry_base,
      .retry_max = config.retry_max,
      .max_attempts = config.max_attempts,
  };
}

}  // namespace zimbrel::core::api
