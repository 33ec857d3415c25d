// A blocking websocket client over a raw socket (optionally TLS), for the server's own tests.
// It sends exactly what it is told, so tests can also send what a client must not.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "net/ws_frames.hpp"

namespace zimbrel::testing::drive_server {

class WsTestClient {
 public:
  // Connects to 127.0.0.1:port; with `ca_file`, speaks TLS to `tls_host`.
  explicit WsTestClient(std::uint16_t port, const std::string& ca_file = {},
                        const std::string& tls_host = "localhost");
  ~WsTestClient();
  WsTestClient(const WsTestClient&) = delete;
  WsTestClient& operator=(const WsTestClient&) = delete;

  // Sends the upgrade request (`extra_headers`: whole lines with CRLF) and returns the
  // response head up to its blank line.
  std::string upgrade(const std::string& extra_headers = {});
  // upgrade() and the auth message; true once "auth_ok" arrived.
  bool connect_and_auth(const std::string& token);

  void send_raw(const std::string& bytes);
  void send_text(const std::string& text) {
    send_raw(encode_frame({.opcode = kOpText, .masked = true, .payload = text}));
  }
  void send_close(std::uint16_t code);

  // The next frame, or none when the connection ended or nothing came for `timeout`.
  std::optional<DecodedFrame> read_frame(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The next whole text message; pings on the way are answered with pongs. None on a close
  // frame (kept in last_close) or the end of the connection.
  std::optional<std::string> read_text(
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer closed the TCP connection within `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::optional<std::uint16_t> last_close;
  static constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

 private:
  bool fill(std::chrono::milliseconds timeout);  // reads more bytes into buffer_
  int fd_ = -1;
  void* ssl_ctx_ = nullptr;
  void* ssl_ = nullptr;
  std::string buffer_;
  bool eof_ = false;
};

}  // namespace zimbrel::testing::drive_server
