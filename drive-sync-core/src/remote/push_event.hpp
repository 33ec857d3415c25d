// The push channel's messages: what the server sends on the websocket, and the events the
// channel hands to the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "values/uuid.hpp"
#include "wire/space_types.hpp"

namespace zimbrel::core::remote {

// The four server messages about one space, passed on to the engine.
struct SpaceChanged {
  Uuid space_id;
  std::uint64_t seq = 0;  // how far the space's change feed has come on the server
  friend bool operator==(const SpaceChanged&, const SpaceChanged&) = default;
};
struct SpaceAdded {
  Uuid space_id;
  friend bool operator==(const SpaceAdded&, const SpaceAdded&) = default;
};
struct SpaceRemoved {
  Uuid space_id;
  friend bool operator==(const SpaceRemoved&, const SpaceRemoved&) = default;
};
struct MembershipChanged {
  Uuid space_id;
  wire::Permission permission = wire::Permission::Read;  // the device's new permission in the space
  friend bool operator==(const MembershipChanged&, const MembershipChanged&) = default;
};
using SpaceMessage = std::variant<SpaceChanged, SpaceAdded, SpaceRemoved, MembershipChanged>;

// The server messages acted on inside the websocket's reader.
namespace ws {
struct AuthOk {
  friend bool operator==(AuthOk, AuthOk) = default;
};
struct DeviceRevoked {
  friend bool operator==(DeviceRevoked, DeviceRevoked) = default;
};
struct Ping {
  friend bool operator==(Ping, Ping) = default;
};
// A "type" the client does not know.
struct Other {
  friend bool operator==(Other, Other) = default;
};
}  // namespace ws

// One text message of the server, by its "type".
using WsServerMessage = std::variant<ws::AuthOk, SpaceChanged, SpaceAdded, SpaceRemoved,
                                     MembershipChanged, ws::DeviceRevoked, ws::Ping, ws::Other>;

// Reads one whole text message: a JSON object (only JSON white space after it) with "type"
// exactly once as a string and, for the kinds that have them, "space_id" (a UUID), "seq" (an
// integer from 0 to 2^64-1) and "permission" ("read" or "write") exactly once each; other
// members are ignored. None for anything else: the message is dropped, its fault not kept.
std::optional<WsServerMessage> parse_server_message(std::string_view text);

// The events of the engine's push-event queue.
namespace push {
// The server accepted the device token on the current websocket.
struct Connected {
  friend bool operator==(Connected, Connected) = default;
};
// A websocket ended or failed to open; another follows after the reconnect delay.
struct Disconnected {
  // It failed before reaching the server at all (server_unreachable, ws_connect.hpp).
  bool unreachable = false;
  friend bool operator==(Disconnected, Disconnected) = default;
};
// Something changed on the server in one space.
struct Message {
  SpaceMessage message;
  friend bool operator==(const Message&, const Message&) = default;
};
// The server unlinked this device.
struct DeviceRevoked {
  friend bool operator==(DeviceRevoked, DeviceRevoked) = default;
};
// The server does not accept this device's token.
struct Unauthorized {
  friend bool operator==(Unauthorized, Unauthorized) = default;
};
}  // namespace push

using PushEvent = std::variant<push::Connected, push::Disconnected, push::Message,
                               push::DeviceRevoked, push::Unauthorized>;

}  // namespace zimbrel::core::remote
