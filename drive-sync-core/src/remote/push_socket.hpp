// The life of one websocket of the push channel: connect, authenticate, read messages under
// deadlines, answer keepalives, close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "remote/client.hpp"
#include "remote/push_event.hpp"
#include "runtime/channel.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

// How long one websocket waits. Tests shorten or step them through the client's clock.
struct PushTimeouts {
  // For the next whole message, until the server sent "auth_ok" and after it. Pings and
  // other frames on the way do not count.
  Nanos before_auth = std::chrono::seconds(10);
  Nanos after_auth = std::chrono::seconds(75);
  // For connecting, TLS and the upgrade together: a server that accepts and never answers
  // would otherwise keep the channel down without a Disconnected.
  Nanos connect = std::chrono::seconds(30);
};

// How a websocket ended without an error.
enum class PushSocketEnd : std::uint8_t {
  Reconnect,  // the server closed it normally: open another after the delay
  Stop,       // no token, the device was revoked or refused, or the event queue is closed
};

// Runs one websocket until it ends. Its events (Connected, Message, DeviceRevoked,
// Unauthorized) are sent on `events`, each waiting for room; "auth_ok" sets `counter` to 0.
// On Stop after a revocation or a closed queue it closes with code 1000 and shuts the stream
// down; on Reconnect and on errors the stream is dropped as it is. Failures are those of the
// websocket (ws_connect.hpp, ws_handshake.hpp, ws_frame.hpp) and Network "push channel timed
// out". Cancelling it drops the connection without a farewell. The client, the sender and the
// counter must outlive the call.
boost::asio::awaitable<Result<PushSocketEnd>> run_push_socket(const RemoteClient& client,
                                                              common::Sender<PushEvent>& events,
                                                              std::uint32_t& counter,
                                                              const PushTimeouts& timeouts = {});

}  // namespace zimbrel::core::remote
