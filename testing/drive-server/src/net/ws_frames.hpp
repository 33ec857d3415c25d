// Websocket frames (RFC 6455) as the server writes and reads them, without any I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"

namespace zimbrel::testing::drive_server {

inline constexpr std::uint8_t kOpContinuation = 0;
inline constexpr std::uint8_t kOpText = 1;
inline constexpr std::uint8_t kOpBinary = 2;
inline constexpr std::uint8_t kOpClose = 8;
inline constexpr std::uint8_t kOpPing = 9;
inline constexpr std::uint8_t kOpPong = 10;

// Any frame, as asked: masked frames get a fixed key.
std::string encode_frame(const WsFrame& frame);
std::string close_frame(std::optional<std::uint16_t> code);
// One text message as `pieces` frames (1 or less: one frame), each data frame preceded by a
// ping frame when `interleave_pings`.
std::string text_frames(std::string_view text, std::size_t pieces, bool interleave_pings);

struct DecodedFrame {
  bool fin = false;
  std::uint8_t rsv = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};

struct DecodeResult {
  std::optional<DecodedFrame> frame;  // none: more bytes needed (or too large)
  std::size_t consumed = 0;
  bool too_large = false;  // the payload would exceed the limit
};
DecodeResult decode_frame(std::string_view data, std::size_t max_payload);

// base64(SHA-1(key + the RFC 6455 GUID)).
std::string ws_accept(std::string_view key);
// A Sec-WebSocket-Key: base64 of 16 bytes (24 characters).
bool valid_ws_key(std::string_view key);

}  // namespace zimbrel::testing::drive_server
