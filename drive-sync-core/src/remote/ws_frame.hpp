// The websocket frame codec of the push channel (the client side of RFC 6455, only what the
// push protocol needs: text messages both ways, ping and pong, close).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>

#include "remote/ws_stream.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::remote {

enum class WsOpcode : std::uint8_t {
  Continuation = 0,
  Text = 1,
  Binary = 2,
  Close = 8,
  Ping = 9,
  Pong = 10,
};

inline constexpr std::size_t kWsMaxMessage = 65'536;  // text buffer plus one frame
inline constexpr std::size_t kWsMaxControlPayload = 125;
inline constexpr std::uint64_t kWsMaxSkippedFrame = 16'777'216;  // a frame of a binary message
inline constexpr std::uint16_t kWsCloseNoCode = 1005;

// Where masking keys come from: the random source, else the wall clock.
struct WsEntropy {
  common::Random& random;
  const common::Clock& clock;
};

// The text message being assembled across frames; kept by the websocket between reads.
struct WsTextBuffer {
  std::string bytes;
  bool in_progress = false;
};

// What read_message returns: a whole text message or the server's close.
struct WsMessage {
  enum class Kind : std::uint8_t { Text, Close };
  Kind kind = Kind::Text;
  std::string text;                           // Text: the message, valid UTF-8
  std::uint16_t close_code = kWsCloseNoCode;  // Close: its code, 1005 when it carried none
};

// One final, masked frame with a fresh key, built in one buffer and written whole.
// Network "websocket: {}" on failure.
boost::asio::awaitable<Result<void>> write_frame(WsStream& stream, WsEntropy entropy,
                                                 WsOpcode opcode,
                                                 std::span<const std::uint8_t> payload);

// Reads frames until a whole text message or a close frame. Pings are answered on the way
// (a failed answer is the error), pongs ignored, binary messages skipped; a close is answered
// with its code (or empty when it had none) before it is returned. Payloads are allocated at
// their exact length only after the size checks. Failures: Network "websocket: {}" for I/O,
// Protocol "websocket: ..." for frames that break the rules.
boost::asio::awaitable<Result<WsMessage>> read_message(WsStream& stream, WsTextBuffer& text,
                                                       WsEntropy entropy);

}  // namespace zimbrel::core::remote
