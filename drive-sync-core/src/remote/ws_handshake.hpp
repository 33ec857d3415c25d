// The HTTP/1.1 upgrade that turns a connected stream into a websocket.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "remote/ws_frame.hpp"
#include "remote/ws_stream.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

inline constexpr std::string_view kWsEventsTarget = "/api/v1/events";
inline constexpr std::size_t kWsMaxHandshakeResponse = 8192;

// Standard Base64 (RFC 4648 alphabet, "=" padding).
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The Sec-WebSocket-Accept value the server must give for `key`: 28 characters.
std::string websocket_accept(std::string_view key);

// The Host header's value: the host as stored (IPv6 in brackets), with ":port" unless the
// port is the scheme's default.
std::string ws_host_header(std::string_view host, std::uint16_t port, bool tls);

// The six-line upgrade request, ending with the empty line.
std::string ws_upgrade_request(std::string_view host_header, std::string_view key);

// Checks a whole response head (through its empty line), as text: status 101 (Network "websocket
// upgrade refused: {status line}" otherwise, its control characters replaced) and a
// Sec-WebSocket-Accept line matching `key` (Protocol "websocket handshake: bad
// Sec-WebSocket-Accept" otherwise).
Result<void> check_upgrade_response(std::string_view head, std::string_view key);

// Sends the upgrade request with a fresh key and reads the answer one byte at a time, so no
// byte after its empty line is taken from the stream; then checks it, with bytes that are not
// UTF-8 read as U+FFFD.
boost::asio::awaitable<Result<void>> ws_upgrade(WsStream& stream, std::string_view host_header,
                                                WsEntropy entropy);

}  // namespace zimbrel::core::remote
