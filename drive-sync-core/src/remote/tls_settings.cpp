/*
 * Builds an OpenSSL client context once, so that connections can share it read-only. create()
 * gives the raw context to its owner first and configures it afterwards, and any step that fails
 * returns the text OpenSSL queued for it.
 */
#include "remote/tls_settings.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace zimbrel::core::remote {
namespace {

// OpenSSL's text of the newest queued error, and the queue emptied.
std::string openssl_text(const char* fallback) {
  unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

TlsClientSettings::~TlsClientSettings() { SSL_CTX_free(ctx_); }

Result<std::shared_ptr<const TlsClientSettings>> TlsClientSettings::create(
    const std::vector<std::string>& alpn, const std::filesystem::path& test_ca_file) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as ours.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return fail(CoreError::network("tls: " + openssl_text("no TLS context")));
  // From here the shared pointer owns ctx, so each early return below frees it.
  std::shared_ptr<const TlsClientSettings> settings(new TlsClientSettings(ctx, alpn));

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return fail(CoreError::network("tls: " + openssl_text("cannot set the protocol versions")));
  }
  // Wire form of the ALPN list: each name preceded by its length.
  std::string wire;
  for (const auto& name : alpn) {
    // The length prefix is one byte, hence 1 to 255: "http/1.1" becomes byte 8 and its eight
    // characters.
    if (name.empty() || name.size() > 255) {
      return fail(CoreError::network("tls: invalid application protocol name"));
    }
    wire.push_back(static_cast<char>(name.size()));
    wire += name;
  }
  // This call returns 0 on success, unlike its neighbours, which return 1. An empty list skips it.
  if (!wire.empty() &&
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size())) != 0) {
    return fail(CoreError::network("tls: " + openssl_text("cannot set the ALPN list")));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int loaded = test_ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx)
                         : SSL_CTX_load_verify_locations(ctx, test_ca_file.c_str(), nullptr);
  if (loaded != 1) {
    return fail(CoreError::network("tls: platform verifier: " +
                                   openssl_text("cannot load the trusted certificates")));
  }
  return settings;
}

}  // namespace zimbrel::core::remote
