// Opening the push channel's websocket: resolve, connect, TLS, upgrade.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote/tls_settings.hpp"
#include "remote/ws_frame.hpp"
#include "remote/ws_stream.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// Where the websocket goes: the server of the remote client.
struct WsTarget {
  std::string host;  // as stored: an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool tls = true;
  std::shared_ptr<const TlsClientSettings> tls_settings;  // required when tls
};

// A host usable as the TLS server name: an IP address, or a DNS name of labels of 1 to 63
// letters, digits, "-" or "_" (no "-" at either end of a label), at most 253 bytes without a
// final ".", whose last label is not all digits.
bool is_valid_tls_server_name(std::string_view host);

// The host without every "[" and "]" at its start and at its end.
std::string_view strip_brackets(std::string_view host);

// A websocket ready for frames. Address literals are used as they are; names are resolved on
// the blocking pool (the awaiting coroutine must run on a Runtime worker), and each address is
// tried in the resolver's order. With TLS the bare host is the server name (sent as SNI for a
// DNS name) and the certificate must be valid for it. Failures: Network "websocket connect:
// {}", InvalidInput "invalid TLS server name", Network "websocket tls: {}", then those of the
// upgrade (ws_handshake.hpp). No time limit of its own: the caller sets one.
boost::asio::awaitable<Result<std::unique_ptr<WsStream>>> ws_connect(const WsTarget& target,
                                                                     WsEntropy entropy);

// Whether `error` is a failure of ws_connect (or of its caller's time limit, given as Network
// "websocket connect: timed out") before any connection to the server was made: the name did not
// resolve, or no address took the connection in time. A refused upgrade or a TLS failure reached
// something and is not.
bool server_unreachable(const CoreError& error);

}  // namespace zimbrel::core::remote
