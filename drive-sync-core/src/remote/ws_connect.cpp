/*
 * Opens a websocket in stages, each feeding the next: host to endpoints, endpoints to a connected
 * socket, socket to a plain or TLS stream, stream to an upgraded websocket. The first stage to
 * fail ends the attempt, and whatever was opened is closed by its owner going out of scope. The
 * stage can be told from the error text, which server_unreachable relies on.
 */
#include "remote/ws_connect.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

#include "remote/asio_ws_stream.hpp"
#include "remote/tls_settings.hpp"
#include "remote/ws_handshake.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
using asio::ip::tcp;
namespace {

// server_unreachable matches this prefix, so it belongs only on failures that come before a
// connection exists. TLS errors use a different one.
constexpr std::string_view kConnectFailure = "websocket connect: ";

CoreError connect_failure(std::string_view why) {
  return CoreError::network(fmt::format("{}{}", kConnectFailure, why));
}

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;  // the resolver's text when it failed
};

Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  // No service is passed, so the results carry no port; it is filled in below.
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  Resolved out;
  if (rc != 0) {
    // For EAI_SYSTEM the reason is in errno, which has to be read before another call changes it.
    out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : ::gai_strerror(rc);
    return out;
  }
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    tcp::endpoint endpoint;
    if (a->ai_addrlen > endpoint.capacity()) continue;
    // The copy comes before port(), because the endpoint looks at the address family in the copied
    // bytes to know where the port goes.
    std::memcpy(endpoint.data(), a->ai_addr, a->ai_addrlen);
    endpoint.resize(a->ai_addrlen);
    endpoint.port(port);
    out.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  return out;
}

// Runs the resolver on the blocking pool without tying the caller to it: a cancelled caller
// leaves at once and the lookup's answer is dropped when it comes.
asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const std::string& host,
                                                            std::uint16_t port) {
  boost::system::error_code ec;
  // A literal address needs no lookup, so it works without a runtime and takes no pool thread.
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  common::Runtime* runtime = common::Runtime::current();
  if (runtime == nullptr) co_return fail(connect_failure("no runtime to resolve on"));
  auto [tx, rx] = common::make_oneshot<Resolved>();
  // The job holds its own copy of the host. If the caller is cancelled, its string may be gone
  // while the lookup still runs.
  common::BlockingPool::Job job = [tx = std::move(tx), host, port]() mutable {
    tx.send(resolve_blocking(host, port));
  };
  if (!runtime->blocking_pool().submit(job)) co_return fail(CoreError::cancelled());
  auto answer = co_await rx.receive();
  if (!answer) co_return fail(CoreError::cancelled());
  if (!answer->error.empty()) co_return fail(connect_failure(answer->error));
  co_return std::move(answer->endpoints);
}

asio::awaitable<Result<tcp::socket>> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  // With an empty list the loop would not run, and the final failure would carry the text of a
  // success code.
  if (endpoints.empty()) co_return fail(connect_failure("could not resolve to any address"));
  auto executor = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& endpoint : endpoints) {
    // Each attempt gets a new socket, since the addresses may mix IPv4 and IPv6 and a socket is
    // opened for one family. Attempts run one after another, so a silent address delays those
    // behind it.
    tcp::socket socket(executor);
    auto op = socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (!ec) {
      boost::system::error_code ignored;
      // Failing to turn off Nagle's delay costs only latency, so the connection is kept.
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::move(socket);
    }
    last = ec;
  }
  // Only the last address's error is reported; earlier ones are overwritten.
  co_return fail(connect_failure(last.message()));
}

bool is_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::string tls_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "tls handshake eof";
  }
  return ec.message();
}

// Takes over the socket and returns it inside the encrypted stream. The name to check is set
// before the handshake, because the certificate is verified during it.
asio::awaitable<Result<std::unique_ptr<WsStream>>> start_tls(tcp::socket socket,
                                                             const TlsClientSettings& settings,
                                                             const std::string& host) {
  if (!is_valid_tls_server_name(host)) {
    co_return fail(CoreError::invalid_input("invalid TLS server name"));
  }
  // The stream's SSL keeps its own reference to the shared settings; this wrapper only lends
  // them, so it takes one reference of its own to give back when it goes.
  SSL_CTX_up_ref(settings.native());
  asio::ssl::context context(settings.native());
  auto stream =
      std::make_unique<TlsWsStream>(asio::ssl::stream<tcp::socket>(std::move(socket), context));
  SSL* ssl = stream->stream().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  // A wildcard must fill the whole label: "*.example.com" can match, "f*.example.com" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code not_ip;
  // not_ip is set when the host is a name. A name is sent as SNI and compared with the
  // certificate's host names; an address is compared with its IP entries and not sent, since SNI
  // carries only DNS names.
  asio::ip::make_address(host, not_ip);
  // Without a name to check, any certificate the authorities signed would be accepted.
  const bool named = not_ip ? SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                                  X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1
                            : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!named) co_return fail(CoreError::invalid_input("invalid TLS server name"));
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  auto op = stream->stream().async_handshake(asio::ssl::stream_base::client,
                                             asio::as_tuple(asio::use_awaitable));
  auto [ec] = co_await std::move(op);
  if (ec) co_return fail(CoreError::network(fmt::format("websocket tls: {}", tls_error_text(ec))));
  co_return std::unique_ptr<WsStream>(std::move(stream));
}

}  // namespace

bool is_valid_tls_server_name(std::string_view host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(std::string(host), ec);
  if (!ec) return true;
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
    // One final dot was removed above, so a dot at the end here was a second one, as in
    // "example.com..". Without this test the loop would simply end and accept it.
    if (host.empty()) return false;  // an empty label
  }
  return last.find_first_not_of("0123456789") != std::string_view::npos;
}

// "[::1]" becomes "::1", the form that make_address and the certificate check need.
std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return host;
}

asio::awaitable<Result<std::unique_ptr<WsStream>>> ws_connect(const WsTarget& target,
                                                              WsEntropy entropy) {
  // The bare host serves the lookup and TLS, while the Host header below is built from target.host
  // with its brackets. This copy lives in the coroutine's frame, so the references passed to the
  // inner steps stay valid while they are suspended.
  const std::string host(strip_brackets(target.host));
  auto endpoints = co_await resolve(host, target.port);
  if (!endpoints) co_return fail(std::move(endpoints.error()));
  auto socket = co_await connect_any(*endpoints);
  if (!socket) co_return fail(std::move(socket.error()));

  std::unique_ptr<WsStream> stream;
  if (target.tls) {
    // This is found only after the TCP connection has been made.
    if (!target.tls_settings) co_return fail(CoreError::network("websocket tls: no settings"));
    auto secured = co_await start_tls(std::move(*socket), *target.tls_settings, host);
    if (!secured) co_return fail(std::move(secured.error()));
    stream = std::move(*secured);
  } else {
    stream = std::make_unique<TcpWsStream>(std::move(*socket));
  }
  const std::string host_header = ws_host_header(target.host, target.port, target.tls);
  auto upgraded = co_await ws_upgrade(*stream, host_header, entropy);
  if (!upgraded) co_return fail(std::move(upgraded.error()));
  co_return std::move(stream);
}

// A name that did not resolve gives true. "websocket tls: ..." is also a Network error but lacks
// the prefix, so it gives false.
bool server_unreachable(const CoreError& error) {
  return error.kind() == CoreError::Kind::Network && error.detail().starts_with(kConnectFailure);
}

}  // namespace zimbrel::core::remote
