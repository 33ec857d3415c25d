// The TLS client settings of the push channel's websocket.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "store/core_error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace zimbrel::core {

// TLS 1.2 and 1.3 with the library's default suites and groups, server certificates verified
// against the system's certificate authorities, no client certificate, ALPN "http/1.1" alone.
// Immutable once made; shared by every websocket of a client (any thread).
class WsTlsSettings {
 public:
  // Network "tls: {}" when the settings cannot be assembled, "tls: platform verifier: {}"
  // when the trusted authorities cannot be loaded. `test_ca_file` is for tests only: trust the
  // authorities of that PEM file instead of the system's.
  static Result<std::shared_ptr<const WsTlsSettings>> create(
      const std::filesystem::path& test_ca_file = {});

  ~WsTlsSettings();
  WsTlsSettings(const WsTlsSettings&) = delete;
  WsTlsSettings& operator=(const WsTlsSettings&) = delete;

  // New TLS streams are made from it; the server name is set per stream.
  boost::asio::ssl::context& context() const { return *context_; }

 private:
  explicit WsTlsSettings(std::unique_ptr<boost::asio::ssl::context> context);

  std::unique_ptr<boost::asio::ssl::context> context_;
};

// A host usable as the TLS server name: an IP address, or a DNS name of labels of 1 to 63
// letters, digits, "-" or "_" (no "-" at either end of a label), at most 253 bytes without a
// final ".", whose last label is not all digits.
bool is_valid_tls_server_name(std::string_view host);

}  // namespace zimbrel::core
