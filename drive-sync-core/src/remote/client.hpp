#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/backoff.hpp"
#include "remote/http_client.hpp"
#include "remote/own_commits.hpp"
#include "remote/server_url.hpp"
#include "remote/tls_settings.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// What every RemoteClient of the process copies; the client program sets it once.
struct RemoteClientConfig {
  std::string user_agent = "zimbrel-sync-core/0.1.1";
  Nanos retry_base = std::chrono::seconds(1);   // base of the backoff
  Nanos retry_max = std::chrono::seconds(300);  // cap of the backoff
  std::uint32_t max_attempts = 3;               // attempts of one request call
};

// The clock, randomness and trust a client uses. Defaults serve the product; tests replace
// them. Never filled from user settings.
struct RemoteClientSeams {
  std::shared_ptr<common::Clock> clock;    // null: the system clocks
  std::shared_ptr<common::Random> random;  // null: the OS random source
  // Tests only: trust the authorities of this PEM file instead of the system's.
  std::filesystem::path test_ca_file;
};

// Every conversation of one connection with the server: the normalised address, the HTTPS
// client with its connection pool, the device token, the retry settings and two backoff
// gates. Shared by reference counting (build_remote_client gives a shared_ptr); dropping the
// last holder closes the pooled connections. All but the gates is constant after
// construction, so any number of tasks use one client at once. A new token means a new client.
class RemoteClient {
 public:
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  const ServerUrl& server() const { return server_; }
  // "{server.url}/api/v1"; a request URL is this followed by the endpoint's path.
  const std::string& base_url() const { return base_url_; }
  // The device token, or null for a client built before login.
  const std::shared_ptr<const std::string>& token() const { return token_; }
  Nanos retry_base() const { return retry_base_; }
  Nanos retry_max() const { return retry_max_; }
  std::uint32_t max_attempts() const { return max_attempts_; }
  const HttpClient& http() const { return http_; }
  // TLS settings of the push channel's websocket: ALPN "http/1.1" alone.
  const std::shared_ptr<const TlsClientSettings>& ws_tls() const { return ws_tls_; }
  // Waited on and fed by every JSON API request.
  Backoff& api_gate() const { return *api_gate_; }
  // Waited on and fed by chunk uploads and chunk downloads only.
  Backoff& chunk_gate() const { return *chunk_gate_; }
  // Fed by every node creation, change and commit this client made.
  OwnCommits& own_commits() const { return *own_commits_; }

  common::Clock& clock() const { return *clock_; }
  common::Random& random() const { return *random_; }
  // backoff_random over this client's randomness and clock.
  std::uint64_t backoff_random(std::uint64_t n) const;

 private:
  friend Result<std::shared_ptr<RemoteClient>> build_remote_client(ServerUrl server,
                                                                   std::optional<std::string> token,
                                                                   const RemoteClientConfig& config,
                                                                   RemoteClientSeams seams);
  RemoteClient(ServerUrl server, HttpClient http)
      : server_(std::move(server)), http_(std::move(http)) {}

  ServerUrl server_;
  std::string base_url_;
  std::shared_ptr<const std::string> token_;
  Nanos retry_base_{};
  Nanos retry_max_{};
  std::uint32_t max_attempts_ = 0;
  HttpClient http_;
  std::shared_ptr<const TlsClientSettings> ws_tls_;
  std::shared_ptr<common::Clock> clock_;
  std::shared_ptr<common::Random> random_;
  std::unique_ptr<Backoff> api_gate_;
  std::unique_ptr<Backoff> chunk_gate_;
  std::unique_ptr<OwnCommits> own_commits_ = std::make_unique<OwnCommits>();
};

// Builds a connection's client. No network access: the first request makes the first
// connection. Failures are Network ("tls: {}", "tls: platform verifier: {}", or the HTTP
// client's text, for example for a user agent that is not a valid header value). The token is
// not checked here; a request with an illegal token fails (check_device_token).
Result<std::shared_ptr<RemoteClient>> build_remote_client(ServerUrl server,
                                                          std::optional<std::string> token,
                                                          const RemoteClientConfig& config,
                                                          RemoteClientSeams seams = {});

// A device token may hold no control character (below 0x20 other than tab) and no 0x7F.
// InvalidInput "device token contains illegal characters" otherwise; the token is never quoted.
Result<void> check_device_token(std::string_view token);

}  // namespace zimbrel::core::remote
