/*
 * Reads and writes websocket frames for the client side. read_message pulls frames through
 * read_frame until a text message is complete or a close arrives, answering pings and dropping
 * binary messages on the way. Text fragments collect in the caller's WsTextBuffer, and its current
 * size is handed to read_frame so that the limit covers the whole message, not one frame. Outgoing
 * data, including the automatic pong and close answers, passes through write_frame, so those
 * answers are written from inside a read.
 */
#include "remote/ws_frame.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "wire/json_write.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReserved = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kMask = 0x80;
constexpr std::size_t kScratchBytes = 4096;

CoreError io_failure(const boost::system::error_code& ec) {
  return CoreError::network(fmt::format("websocket: {}", ws_io_error_text(ec)));
}

CoreError unexpected_opcode() { return CoreError::protocol("websocket: unexpected opcode"); }

std::array<std::uint8_t, 4> masking_key(WsEntropy entropy) {
  std::array<std::uint8_t, 4> key{};
  if (entropy.random.fill(key)) return key;
  const std::int64_t micros = entropy.clock.wall_micros();
  const std::uint64_t nanos = micros < 0 ? 0 : static_cast<std::uint64_t>(micros) * 1000;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  return key;
}

// The two fixed header bytes, taken apart but not judged. length7 is the raw seven-bit field: 126
// and 127 are not sizes but announce a longer length field.
struct FrameStart {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool reserved = false;
  bool masked = false;
  std::uint8_t length7 = 0;
};

// The bytes 0x81 0x7e give fin, opcode 1, not masked and length7 126.
asio::awaitable<Result<FrameStart>> read_frame_start(WsStream& stream) {
  std::array<std::uint8_t, 2> b{};
  const auto ec = co_await ws_read_exact(stream, b);
  if (ec) co_return fail(io_failure(ec));
  co_return FrameStart{.fin = (b[0] & kFin) != 0,
                       .opcode = static_cast<std::uint8_t>(b[0] & kOpcodeBits),
                       .reserved = (b[0] & kReserved) != 0,
                       .masked = (b[1] & kMask) != 0,
                       .length7 = static_cast<std::uint8_t>(b[1] & 0x7f)};
}

// Has to run directly after read_frame_start, as the extra length bytes come next on the stream.
// They are big-endian: 126 followed by 0x01 0x2c gives 300.
asio::awaitable<Result<std::uint64_t>> read_length(WsStream& stream, std::uint8_t length7) {
  if (length7 < 126) co_return length7;
  std::array<std::uint8_t, 8> b{};
  const std::size_t n = length7 == 126 ? 2 : 8;
  const auto ec = co_await ws_read_exact(stream, std::span(b).first(n));
  if (ec) co_return fail(io_failure(ec));
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < n; ++i) length = (length << 8) | b[i];
  co_return length;
}

// Reuses one small buffer, so memory stays the same however long the frame is: 10,000 bytes go as
// 4096, 4096 and 1808.
asio::awaitable<Result<void>> discard(WsStream& stream, std::uint64_t length) {
  std::vector<std::uint8_t> scratch(kScratchBytes);
  while (length > 0) {
    const std::size_t n =
        length < scratch.size() ? static_cast<std::size_t>(length) : scratch.size();
    const auto ec = co_await ws_read_exact(stream, std::span(scratch).first(n));
    if (ec) co_return fail(io_failure(ec));
    length -= n;
  }
  co_return Result<void>{};
}

struct Frame {
  bool fin = false;
  WsOpcode opcode = WsOpcode::Continuation;
  bool skipped = false;  // a continuation of a binary message, read and thrown away
  std::vector<std::uint8_t> payload;
};

// The next frame, checked in this order: reserved bits, MASK, the size against the bytes
// already buffered, the control-frame limits; only then is the payload allocated. Inside a
// binary message its continuation frames are only bounded by kWsMaxSkippedFrame, and only
// control frames may come between them.
asio::awaitable<Result<Frame>> read_frame(WsStream& stream, std::size_t buffered,
                                          bool skipping_binary) {
  auto start = co_await read_frame_start(stream);
  if (!start) co_return fail(std::move(start.error()));
  const FrameStart h = *start;
  Frame frame{.fin = h.fin, .opcode = static_cast<WsOpcode>(h.opcode)};

  // This branch reads the payload off the stream without keeping it. The bytes still have to be
  // consumed, or the next header would be read from the middle of this frame. fin is passed on,
  // since it ends the skipping.
  if (skipping_binary && frame.opcode == WsOpcode::Continuation) {
    auto length = co_await read_length(stream, h.length7);
    if (!length) co_return fail(std::move(length.error()));
    if (*length > kWsMaxSkippedFrame) {
      co_return fail(CoreError::protocol("websocket: message too large"));
    }
    auto skipped = co_await discard(stream, *length);
    if (!skipped) co_return fail(std::move(skipped.error()));
    frame.skipped = true;
    co_return frame;
  }

  if (h.reserved) co_return fail(CoreError::protocol("websocket: reserved bits set"));
  if (h.masked) co_return fail(CoreError::protocol("websocket: server frames must not be masked"));
  auto length = co_await read_length(stream, h.length7);
  if (!length) co_return fail(std::move(length.error()));
  // `buffered` never exceeds kWsMaxMessage, so this cannot wrap.
  if (*length > kWsMaxMessage - buffered) {
    co_return fail(CoreError::protocol("websocket: message too large"));
  }
  // Bit 3 of the opcode marks control frames: close is 8, ping 9, pong 10. They cannot be
  // fragmented, so FIN is required.
  const bool control = (h.opcode & 0x08) != 0;
  if (control && (*length > kWsMaxControlPayload || !h.fin)) {
    co_return fail(CoreError::protocol("websocket: illegal control frame"));
  }
  // A new text or binary frame cannot begin before the current binary message has ended.
  if (skipping_binary && !control) co_return fail(unexpected_opcode());

  // The length is the peer's claim, so memory is set aside only once it has passed the limits.
  frame.payload.resize(static_cast<std::size_t>(*length));
  const auto ec = co_await ws_read_exact(stream, frame.payload);
  if (ec) co_return fail(io_failure(ec));
  co_return frame;
}

}  // namespace

// Sends the payload as one complete frame: FIN is set each time and nothing is fragmented. The
// mask bit is set as well, as the protocol requires of a client.
asio::awaitable<Result<void>> write_frame(WsStream& stream, WsEntropy entropy, WsOpcode opcode,
                                          std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame;
  // The largest header is 14 bytes: 2 fixed, 8 of length and 4 of key.
  frame.reserve(payload.size() + 14);
  frame.push_back(static_cast<std::uint8_t>(kFin | static_cast<std::uint8_t>(opcode)));
  const std::uint64_t length = payload.size();
  // The shortest length form that fits is used: 125 stays in the second byte, 300 becomes 126 then
  // 0x01 0x2c, and 65,536 is the first to need eight bytes.
  if (length < 126) {
    frame.push_back(static_cast<std::uint8_t>(kMask | length));
  } else if (length < 65'536) {
    frame.push_back(kMask | 126);
    for (int i = 1; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  } else {
    frame.push_back(kMask | 127);
    for (int i = 7; i >= 0; --i) frame.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
  }
  // Each frame gets its own key, sent in front of the data it masks. Byte i is combined with key
  // byte i mod 4, so payload byte 5 uses key[1].
  const auto key = masking_key(entropy);
  frame.insert(frame.end(), key.begin(), key.end());
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(payload[i] ^ key[i % 4]);
  const auto ec = co_await ws_write_all(stream, frame);
  if (ec) co_return fail(io_failure(ec));
  co_return Result<void>{};
}

asio::awaitable<Result<WsMessage>> read_message(WsStream& stream, WsTextBuffer& text,
                                                WsEntropy entropy) {
  // Inside a fragmented binary message: its continuation frames are thrown away until the one
  // with FIN. Control frames may come between them and are handled as anywhere else, so a
  // close there is not lost and a ping there is answered.
  bool skipping_binary = false;
  for (;;) {
    auto next = co_await read_frame(stream, text.bytes.size(), skipping_binary);
    if (!next) co_return fail(std::move(next.error()));
    Frame& frame = *next;
    switch (frame.opcode) {
      case WsOpcode::Text:
      case WsOpcode::Continuation: {
        if (frame.skipped) {
          if (frame.fin) skipping_binary = false;
          continue;
        }
        // Refuses two cases at once: a text frame while a message is still open, and a
        // continuation when none is.
        if ((frame.opcode == WsOpcode::Text) == text.in_progress)
          co_return fail(unexpected_opcode());
        text.bytes.append(frame.payload.begin(), frame.payload.end());
        text.in_progress = true;
        if (!frame.fin) continue;
        // The exchange leaves the buffer empty, so the next message starts its size count from
        // zero. The state is reset before the UTF-8 check and is therefore clean even when that
        // check fails.
        WsMessage message{.kind = WsMessage::Kind::Text, .text = std::exchange(text.bytes, {})};
        text.in_progress = false;
        // Checked on the whole message because a fragment may end inside a character: 0xC3 in one
        // frame and 0xA9 in the next are valid only together.
        if (!wire::is_valid_utf8(message.text)) {
          co_return fail(CoreError::protocol("websocket: text frame is not UTF-8"));
        }
        co_return message;
      }
      case WsOpcode::Binary:
        if (text.in_progress) co_return fail(unexpected_opcode());
        // A binary message in a single frame is already read and needs no more; an unfinished one
        // starts the skipping.
        if (!frame.fin) skipping_binary = true;
        continue;
      case WsOpcode::Close: {
        WsMessage close{.kind = WsMessage::Kind::Close};
        std::span<const std::uint8_t> answer;
        // The first two payload bytes are the code, big-endian: 0x03 0xE8 is 1000. With fewer,
        // close_code keeps its default and the answer is empty. Only the code is echoed, not the
        // reason text.
        if (frame.payload.size() >= 2) {
          close.close_code = static_cast<std::uint16_t>((frame.payload[0] << 8) | frame.payload[1]);
          answer = std::span<const std::uint8_t>(frame.payload).first(2);
        }
        auto echoed = co_await write_frame(stream, entropy, WsOpcode::Close, answer);
        (void)echoed;  // the server is going away; a failed answer changes nothing
        co_return close;
      }
      case WsOpcode::Ping: {
        // The pong returns the ping's own payload, which read_frame has already held to the
        // control-frame limit.
        auto pong = co_await write_frame(stream, entropy, WsOpcode::Pong, frame.payload);
        if (!pong) co_return fail(std::move(pong.error()));
        continue;
      }
      case WsOpcode::Pong:
        continue;
    }
    // Each case above returns or continues, so only an opcode without a case gets here, such as 3.
    co_return fail(unexpected_opcode());
  }
}

}  // namespace zimbrel::core::remote
