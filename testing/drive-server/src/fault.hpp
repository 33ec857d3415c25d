// Fault injection of the test drive server: rules that damage the answers of matching HTTP
// requests, and faults of the websocket at /api/v1/events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

// Where the connection is closed. A dropped answer is never completed.
enum class Drop {
  None,
  BeforeAnswer,  // nothing of the answer is sent
  AfterHead,     // the head with its Content-Length, then nothing
  MidBody,       // the head and the first half of the body
};

// What happens to one matching request. The members combine: for example an injected status
// with a Retry-After and a slow body.
struct Fault {
  // Whether the request still reaches the model. Unset: no when the fault replaces the answer
  // (`status` or `body`), yes otherwise, so a drop alone loses the answer of a request that
  // took effect.
  std::optional<bool> apply;

  std::optional<int> status;  // the answer's status instead of the real one
  // With `error_code`, the body is {"error":{"code":..,"message":..,"details":..}};
  // `error_details` is JSON text.
  std::optional<std::string> error_code;
  std::string error_message = "injected fault";
  std::string error_details = "{}";
  std::optional<std::string> body;  // raw body bytes instead of the answer's (no JSON check)
  // Applied to the real answer's body (the request is applied first, unless `apply` is false).
  // Runs under the server's lock: it must not call the DriveServer.
  std::function<std::string(const std::string&)> rewrite_body;
  std::optional<std::string> retry_after;  // sent verbatim as Retry-After
  std::vector<std::pair<std::string, std::string>> extra_headers;

  std::optional<std::uint64_t> content_length;  // announced instead of the body's length
  bool chunked = false;                         // chunked transfer coding, no Content-Length
  Drop drop = Drop::None;
  std::optional<std::size_t> cut_after;  // closes the connection after this many body bytes
  bool corrupt_body = false;             // flips one byte in the middle of the body
  bool ignore_range = false;             // a chunk download answers 200 with the whole chunk
  std::chrono::milliseconds delay{0};    // before the answer's head
  std::size_t slow_piece = 0;            // with slow_interval: body in pieces of this size
  std::chrono::milliseconds slow_interval{0};
  // The request is read whole and logged, then left unanswered until the test releases the rule
  // (DriveServer::release_fault); then it reaches the model as it is at that moment and is
  // answered as the rest of the fault says. Other requests are served meanwhile.
  bool hold = false;
  // With `hold`: the request reaches the model when it arrives and only its answer waits for
  // the release, as over a slow network (the answer tells the model as it was).
  bool answer_first = false;

  // An error answer with a JSON error body.
  static Fault error(int status, std::string code, std::string message = "injected fault",
                     std::string details_json = "{}");
  // An answer of that status whose body is `body` as given (empty: no body).
  static Fault bare(int status, std::string body = {});
  // A successful answer (or `status`) with a raw body: malformed, trailing, duplicated members...
  static Fault raw(std::string body, int status = 200);
  // The real answer with its body rewritten.
  static Fault rewrite(std::function<std::string(const std::string&)> fn);
  static Fault dropped(Drop where);
  // The real answer, held back until the rule is released.
  static Fault held();
  // The real answer, made when the request arrives and sent when the rule is released.
  static Fault held_answer();

  Fault&& with_retry_after(std::string value) &&;
  Fault&& with_apply(bool value) &&;
};

inline constexpr int kAlways = -1;

// A rule matches a request by method ("" any) and path pattern ("" any). A pattern not starting
// with "/api/" is relative to "/api/v1"; "*" matches any run of characters other than "/"; the
// pattern is matched against the path without the query unless it holds a "?".
struct FaultRule {
  std::string method;
  std::string path;
  int times = 1;  // matching requests it still takes; kAlways for every one
  int skip = 0;   // matching requests let through untouched first
  // Further condition, optional; runs under the server's lock: it must not call the DriveServer.
  std::function<bool(const RecordedRequest&)> when;
  Fault fault;
};

// Faults of one websocket at /api/v1/events.
struct WsFault {
  std::optional<int> refuse_status;            // answer the upgrade with this status
  bool wrong_accept = false;                   // 101 with a wrong Sec-WebSocket-Accept
  bool drop_after_upgrade = false;             // close TCP right after the 101
  bool withhold_auth_ok = false;               // accept the token but never send "auth_ok"
  std::optional<std::uint16_t> close_on_auth;  // close with this code instead of "auth_ok"
  bool silent = false;                         // no JSON pings
  std::size_t fragment = 0;                    // send each text message in this many frames (>= 2)
  bool interleave_pings = false;               // a ping frame before each data frame
};

struct WsFaultRule {
  int times = 1;  // upgrades it still takes; kAlways for every one
  WsFault fault;
};

// A raw frame to send, whatever the protocol says (masked, reserved bits, any opcode).
struct WsFrame {
  bool fin = true;
  std::uint8_t rsv = 0;  // the three reserved bits, 0..7
  std::uint8_t opcode = 1;
  bool masked = false;
  std::string payload;
};

// Which websockets an operation addresses; by default every open one.
struct WsTarget {
  std::optional<std::uint64_t> connection_id;
  std::optional<std::string> device_id;
};

struct WsConnectionInfo {
  std::uint64_t id = 0;
  std::optional<std::string> device_id;  // once the auth message named a valid token
  bool authenticated = false;            // "auth_ok" was sent
  bool open = true;
};

// What a client did on a websocket, in order.
struct WsEvent {
  enum class Kind { Text, Close, Pong, Ping, Violation };
  std::uint64_t connection_id = 0;
  Kind kind = Kind::Text;
  std::string text;        // Text: the message; Violation: what the client did wrong
  std::uint16_t code = 0;  // Close: the code (1005 when the frame had none)
};

// How the server tells a device's websockets that the device was revoked.
enum class RevokeNotice { CloseCode, Message, None };

}  // namespace zimbrel::testing::drive_server
