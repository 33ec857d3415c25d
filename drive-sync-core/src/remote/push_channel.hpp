// The engine's push channel: one websocket kept open for as long as the engine runs.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>

#include "remote/client.hpp"
#include "remote/push_event.hpp"
#include "remote/push_socket.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::core::remote {

// The engine's task body. Opens a websocket at once and, whenever one ends without a stop or
// fails, sends Disconnected (waiting for room, even after the shutdown: the engine's run loop
// reads the queue or ends, which closes it) and opens the next after a random wait of 0 to
// min(retry_base * 2^(n-1), retry_max), n counting the websockets since the last "auth_ok".
// A websocket's failure is never shown itself: its Disconnected only tells whether it was
// a network failure. Ends on the shutdown (dropping the
// websocket where it stands), when a websocket stops (no token: without any event; revoked
// or refused: after that event), or when the queue is closed. Never fails; nothing restarts
// it. Its share of the client, the sender and the shutdown receiver go with it.
boost::asio::awaitable<void> run_push_channel(std::shared_ptr<const RemoteClient> client,
                                              common::Sender<PushEvent> events,
                                              common::Shutdown shutdown,
                                              PushTimeouts timeouts = {});

// The upper bound of the n-th wait (n >= 1) in nanoseconds.
std::uint64_t push_reconnect_bound(const RemoteClient& client, std::uint32_t n);

}  // namespace zimbrel::core::remote
