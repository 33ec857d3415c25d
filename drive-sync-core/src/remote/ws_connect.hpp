// Opening the push channel's websocket: resolve, connect, TLS, upgrade.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "remote/ws_frame.hpp"
#include "remote/ws_stream.hpp"
#include "remote/ws_tls.hpp"
#include "store/core_error.hpp"

namespace zimbrel::core {

// Where the websocket goes: the server of the remote client.
struct WsTarget {
  std::string host;  // as stored: an IPv6 address keeps its brackets
  std::uint16_t port = 0;
  bool tls = true;
  std::shared_ptr<const WsTlsSettings> tls_settings;  // required when tls
};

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

}  // namespace zimbrel::core
