/*
 * Sends the client's upgrade request over a stream and decides from the answer whether the stream
 * may go on to carry websocket frames. ws_upgrade drives the rest: it makes a key, writes the
 * request, collects the response head and hands it to check_upgrade_response. The same key goes
 * into the request and into that check, because an answer counts only if it holds the value
 * websocket_accept derives from it. Nothing is kept between calls, and the first failure ends the
 * exchange.
 */
#include "remote/ws_handshake.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>

#include "remote/api_error.hpp"
#include "remote/http_headers.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
namespace {

constexpr std::string_view kAcceptSuffix = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kAcceptHeader = "Sec-WebSocket-Accept";

// 16 random bytes, else the wall clock's nanoseconds as a 128-bit little-endian number.
std::array<std::uint8_t, 16> new_key(WsEntropy entropy) {
  std::array<std::uint8_t, 16> key{};
  if (entropy.random.fill(key)) return key;
  key.fill(0);
  const std::int64_t micros = entropy.clock.wall_micros();
  // A reading before the epoch counts as 0. The product is formed in 128 bits, so no 64-bit
  // reading can overflow it.
  const unsigned __int128 nanos = micros < 0 ? 0 : static_cast<unsigned __int128>(micros) * 1000;
  // Lowest byte first: 1 microsecond is 1000 nanoseconds, 0x3E8, so the key starts E8 03 and the
  // rest stays zero.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
  return key;
}

bool ends_with_blank_line(const std::string& s) {
  return s.size() >= 4 && std::string_view(s).substr(s.size() - 4) == "\r\n\r\n";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three: 16 bytes need 24 characters, 20 bytes need 28.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left, and the missing ones count as zero bits. The byte 0x4D gives v =
    // 0x4D0000 and "TQ=="; the bytes 0x4D 0x61 give "TWE=".
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string websocket_accept(std::string_view key) {
  // The key is hashed as its Base64 text, not as the 16 bytes that text encodes.
  std::string input(key);
  input += kAcceptSuffix;
  std::array<std::uint8_t, 20> digest{};
  unsigned int size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return base64_encode(digest);
}

std::string ws_host_header(std::string_view host, std::uint16_t port, bool tls) {
  const std::uint16_t default_port = tls ? 443 : 80;
  if (port == default_port) return std::string(host);
  return fmt::format("{}:{}", host, port);
}

std::string ws_upgrade_request(std::string_view host_header, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\n"
      "Host: {}\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\n"
      "\r\n",
      kWsEventsTarget, host_header, key);
}

Result<void> check_upgrade_response(std::string_view head, std::string_view key) {
  std::size_t line_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, line_end);
  // The second piece when split at single spaces.
  const std::size_t first_space = status_line.find(' ');
  std::string_view code;
  // "HTTP/1.1 101 Switching Protocols" gives "101"; a line without a space leaves the code empty
  // and is refused below.
  if (first_space != std::string_view::npos) {
    code = status_line.substr(first_space + 1);
    code = code.substr(0, code.find(' '));
  }
  if (code != "101") {
    // The line is the server's text and ends up on the console.
    return fail(CoreError::network(
        fmt::format("websocket upgrade refused: {}", replace_control_characters(status_line))));
  }
  const std::string expected = websocket_accept(key);
  // line_end marks the end of the line just handled, so the next one starts two bytes later, past
  // the CRLF. If no further CRLF is found, substr runs to the end of the head and the loop stops
  // after that line.
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The name may differ in case, the value may not. A line with another value does not end the
    // search, so a later matching line still succeeds.
    if (colon == kAcceptHeader.size() &&
        equals_ignoring_ascii_case(line.substr(0, colon), kAcceptHeader) &&
        trim_white_space(line.substr(colon + 1)) == expected) {
      return {};
    }
  }
  return fail(CoreError::protocol("websocket handshake: bad Sec-WebSocket-Accept"));
}

asio::awaitable<Result<void>> ws_upgrade(WsStream& stream, std::string_view host_header,
                                         WsEntropy entropy) {
  const std::string key = base64_encode(new_key(entropy));
  const std::string request = ws_upgrade_request(host_header, key);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
  auto written = co_await ws_write_all(stream, std::span(bytes, request.size()));
  if (written) co_return fail(CoreError::network(fmt::format("websocket: {}", written.message())));

  std::string head;
  head.reserve(256);
  for (;;) {
    std::array<std::uint8_t, 1> byte{};
    const auto ec = co_await ws_read_exact(stream, byte);
    if (ec) co_return fail(CoreError::network(fmt::format("websocket: {}", ec.message())));
    head.push_back(static_cast<char>(byte[0]));
    // Tested before the size limit, so a head whose empty line ends exactly at byte 8192 is still
    // accepted.
    if (ends_with_blank_line(head)) break;
    if (head.size() >= kWsMaxHandshakeResponse) {
      co_return fail(CoreError::protocol("websocket handshake response too large"));
    }
  }
  co_return check_upgrade_response(utf8_lossy(head), key);
}

}  // namespace zimbrel::core::remote
