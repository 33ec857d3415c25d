/*
 * Turns frames into bytes and back, and computes the two handshake values of a websocket upgrade.
 * The functions keep no state between calls. Both `close_frame` and `text_frames` build on
 * `encode_frame`, which writes what it is given, even combinations the protocol forbids. For
 * reading, the caller collects bytes in a buffer, calls `decode_frame` on its start and removes
 * `consumed` bytes after each frame.
 */
#include "net/ws_frames.hpp"

#include <openssl/evp.h>

#include <array>

namespace zimbrel::testing::drive_server {
namespace {

// Sent in the frame ahead of the payload, so the receiver can undo the XOR.
constexpr std::array<std::uint8_t, 4> kMask{0x37, 0xfa, 0x21, 0x3d};

}  // namespace

std::string encode_frame(const WsFrame& f) {
  std::string out;
  // FIN is the top bit, then three reserved bits, then the opcode: a final text frame starts with
  // 0x81. The masks keep oversized values out of neighbouring bits.
  out.push_back(static_cast<char>((f.fin ? 0x80 : 0) | ((f.rsv & 7) << 4) | (f.opcode & 0x0F)));
  const std::uint64_t n = f.payload.size();
  const char mask_bit = f.masked ? static_cast<char>(0x80) : 0;
  // Lengths up to 125 fit in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // big-endian length. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (n < 126) {
    out.push_back(static_cast<char>(mask_bit | static_cast<char>(n)));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(mask_bit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
  } else {
    out.push_back(static_cast<char>(mask_bit | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(n >> (8 * i)));
  }
  if (!f.masked) return out + f.payload;
  for (auto b : kMask) out.push_back(static_cast<char>(b));
  for (std::size_t i = 0; i < f.payload.size(); ++i) {
    out.push_back(static_cast<char>(f.payload[i] ^ static_cast<char>(kMask[i % 4])));
  }
  return out;
}

std::string close_frame(std::optional<std::uint16_t> code) {
  WsFrame f{.opcode = kOpClose};
  // The code goes in big-endian, 1000 as 0x03 0xE8; without one the payload stays empty.
  if (code) {
    f.payload.push_back(static_cast<char>(*code >> 8));
    f.payload.push_back(static_cast<char>(*code & 0xFF));
  }
  return encode_frame(f);
}

std::string text_frames(std::string_view text, std::size_t pieces, bool interleave_pings) {
  if (pieces < 1) pieces = 1;
  // No more pieces than bytes, so no data frame is empty, except the single one for an empty text.
  pieces = std::min(pieces, std::max<std::size_t>(text.size(), 1));
  std::string out;
  const std::size_t step = text.size() / pieces;
  std::size_t at = 0;
  for (std::size_t i = 0; i < pieces; ++i) {
    // The last piece takes the remainder: 10 bytes in 3 pieces give 3, 3 and 4. Cuts go by bytes
    // and may split a UTF-8 character.
    const std::size_t len = i + 1 == pieces ? text.size() - at : step;
    if (interleave_pings) out += encode_frame({.opcode = kOpPing, .payload = "keepalive"});
    // Only the first frame carries the text opcode and only the last has FIN, which is how the
    // receiver joins them.
    out += encode_frame({.fin = i + 1 == pieces,
                         .opcode = i == 0 ? kOpText : kOpContinuation,
                         .payload = std::string(text.substr(at, len))});
    at += len;
  }
  return out;
}

// An incomplete frame returns an empty result with nothing consumed; the caller retries with the
// same bytes and more. Unmasked frames are decoded too and marked by `masked`.
DecodeResult decode_frame(std::string_view data, std::size_t max_payload) {
  DecodeResult r;
  if (data.size() < 2) return r;
  const auto b0 = static_cast<std::uint8_t>(data[0]);
  const auto b1 = static_cast<std::uint8_t>(data[1]);
  std::size_t at = 2;
  std::uint64_t n = b1 & 0x7F;
  if (n == 126 || n == 127) {
    const std::size_t width = n == 126 ? 2 : 8;
    if (data.size() < at + width) return r;
    n = 0;
    for (std::size_t i = 0; i < width; ++i) n = (n << 8) | static_cast<std::uint8_t>(data[at + i]);
    at += width;
  }
  // Checked before the payload has arrived, so the caller need not buffer it, and before `at + n`,
  // which a huge length could overflow.
  if (n > max_payload) {
    r.too_large = true;
    return r;
  }
  const bool masked = (b1 & 0x80) != 0;
  std::array<std::uint8_t, 4> key{};
  if (masked) {
    if (data.size() < at + 4) return r;
    for (std::size_t i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(data[at + i]);
    at += 4;
  }
  if (data.size() < at + n) return r;
  DecodedFrame f{(b0 & 0x80) != 0, static_cast<std::uint8_t>((b0 >> 4) & 7),
                 static_cast<std::uint8_t>(b0 & 0x0F), masked, std::string(data.substr(at, n))};
  if (masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i)
      f.payload[i] ^= static_cast<char>(key[i % 4]);
  }
  r.frame = std::move(f);
  r.consumed = at + n;
  return r;
}

std::string ws_accept(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &len, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> b64{};
  // The 20-byte digest encodes to 28 characters, and `n` leaves out the terminating NUL that
  // OpenSSL adds.
  const int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
  return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

bool valid_ws_key(std::string_view key) {
  // 16 bytes make 22 base64 characters and two of padding; the key is checked by form and not
  // decoded.
  if (key.size() != 24 || !key.ends_with("==")) return false;
  for (std::size_t i = 0; i < 22; ++i) {
    const char c = key[i];
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    if (!ok) return false;
  }
  return true;
}

}  // namespace zimbrel::testing::drive_server
