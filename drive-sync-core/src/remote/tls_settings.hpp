#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "values/core_error.hpp"

struct ssl_ctx_st;

namespace zimbrel::core::remote {

// TLS client settings for connections the program makes itself (the push channel's websocket):
// OpenSSL's default cipher suites, groups and protocol versions from TLS 1.2 on, server
// certificates verified against the system's trusted authorities, no client certificate, the
// given ALPN list. Immutable once built; shared.
class TlsClientSettings {
 public:
  // Failures are Network: "tls: {}" when the settings cannot be assembled, "tls: platform
  // verifier: {}" when the trusted authorities cannot be loaded. `test_ca_file` (tests only)
  // replaces the system's authorities with those of one PEM file.
  static Result<std::shared_ptr<const TlsClientSettings>> create(
      const std::vector<std::string>& alpn, const std::filesystem::path& test_ca_file = {});

  ~TlsClientSettings();
  TlsClientSettings(const TlsClientSettings&) = delete;
  TlsClientSettings& operator=(const TlsClientSettings&) = delete;

  // The OpenSSL context. Peer verification is on; the host name to verify is set by each
  // connection (SSL_set1_host), since the context does not know it. A user that hands it to
  // boost::asio::ssl::context, which takes ownership, calls SSL_CTX_up_ref first.
  ssl_ctx_st* native() const { return ctx_; }
  const std::vector<std::string>& alpn() const { return alpn_; }

 private:
  TlsClientSettings(ssl_ctx_st* ctx, std::vector<std::string> alpn)
      : ctx_(ctx), alpn_(std::move(alpn)) {}

  ssl_ctx_st* ctx_;
  std::vector<std::string> alpn_;
};

}  // namespace zimbrel::core::remote
