#include "remote/client.hpp"

#include <fmt/format.h>

namespace zimbrel::core::remote {

std::uint64_t RemoteClient::backoff_random(std::uint64_t n) const {
  return remote::backoff_random(*random_, *clock_, n);
}

Result<void> check_device_token(std::string_view token) {
  for (char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return fail(CoreError::invalid_input("device token contains illegal characters"));
    }
  }
  return {};
}

Result<std::shared_ptr<RemoteClient>> build_remote_client(ServerUrl server,
                                                          std::optional<std::string> token,
                                                          const RemoteClientConfig& config,
                                                          RemoteClientSeams seams) {
  // The websocket's settings are built first: they fail the same way the HTTP client's TLS
  // would, with the TLS library's own text.
  auto ws_tls = TlsClientSettings::create({"http/1.1"}, seams.test_ca_file);
  if (!ws_tls) return fail(std::move(ws_tls.error()));

  // ALPN "h2" then "http/1.1", the timeouts, the pool and the ignored proxy variables are the
  // transport's own settings.
  auto http = HttpClient::create({.user_agent = config.user_agent,
                                  .https_only = server.tls,
                                  .test_ca_file = seams.test_ca_file});
  if (!http) return fail(std::move(http.error()));

  std::shared_ptr<RemoteClient> client(new RemoteClient(std::move(server), std::move(*http)));
  client->base_url_ = fmt::format("{}/api/v1", client->server_.url);
  client->ws_tls_ = std::move(*ws_tls);
  client->retry_base_ = config.retry_base;
  client->retry_max_ = config.retry_max;
  client->max_attempts_ = config.max_attempts;
  if (token) client->token_ = std::make_shared<const std::string>(std::move(*token));
  client->clock_ = seams.clock ? std::move(seams.clock) : std::make_shared<common::RealClock>();
  client->random_ = seams.random ? std::move(seams.random) : std::make_shared<common::OsRandom>();
  client->api_gate_ = std::make_unique<Backoff>(client->clock_, client->random_);
  client->chunk_gate_ = std::make_unique<Backoff>(client->clock_, client->random_);
  return client;
}

}  // namespace zimbrel::core::remote
