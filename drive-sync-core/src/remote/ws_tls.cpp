/*
 * Assembles the TLS client context that websocket streams are made from, and checks whether a host
 * can serve as a TLS server name. Creation either completes every step or returns a network error,
 * so a settings object never holds a half-configured context.
 */
#include "remote/ws_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>

namespace zimbrel::core {
namespace ssl = boost::asio::ssl;
namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error, then drops the others, so that a later failure on this thread
  // is not reported with a leftover text.
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

WsTlsSettings::WsTlsSettings(std::unique_ptr<ssl::context> context)
    : context_(std::move(context)) {}

// Defined here because the header only declares ssl::context, and unique_ptr needs the complete
// type to delete it.
WsTlsSettings::~WsTlsSettings() = default;

Result<std::shared_ptr<const WsTlsSettings>> WsTlsSettings::create(
    const std::filesystem::path& test_ca_file) {
  std::unique_ptr<ssl::context> context;
  try {
    context = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const boost::system::system_error& e) {
    return fail(CoreError::network(fmt::format("tls: {}", e.code().message())));
  }
  SSL_CTX* ctx = context->native_handle();
  // The ALPN wire form is a length byte before each name: 8, then the eight characters of
  // "http/1.1". The terminating NUL is not part of it, hence the "- 1" below.
  static constexpr unsigned char kAlpn[] = "\x08http/1.1";
  // The two calls report success differently: 1 for the protocol version, 0 for ALPN.
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn - 1) != 0) {
    return fail(CoreError::network(fmt::format("tls: {}", openssl_error_text())));
  }
  const int loaded = test_ca_file.empty()
                         ? SSL_CTX_set_default_verify_paths(ctx)
                         : SSL_CTX_load_verify_locations(ctx, test_ca_file.c_str(), nullptr);
  if (loaded != 1) {
    return fail(
        CoreError::network(fmt::format("tls: platform verifier: {}", openssl_error_text())));
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const WsTlsSettings>(new WsTlsSettings(std::move(context)));
}

bool is_valid_tls_server_name(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
  // Only one final dot is dropped: "a." passes as "a", while "a.." still ends in an empty label
  // and fails.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::string_view last;
  while (!host.empty()) {
    const std::size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!is_label_char(c)) return false;
    }
    last = label;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
    // Without this, the loop would end normally after "a." and accept it.
    if (host.empty()) return false;  // an empty label
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace zimbrel::core
