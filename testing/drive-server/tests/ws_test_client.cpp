/*
 * Opens a loopback connection, upgrades it to a websocket and exchanges frames over it, through
 * OpenSSL when a CA file is given. Everything received passes through fill() into buffer_, from
 * which upgrade() cuts the response head and read_frame() cuts whole frames, so bytes that arrive
 * early wait for the next reader. upgrade() has to run before any frame is read, or the response
 * head would be decoded as a frame.
 */
#include "ws_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace zimbrel::testing::drive_server {

WsTestClient::WsTestClient(std::uint16_t port, const std::string& ca_file,
                           const std::string& tls_host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("websocket test client: connect failed");
  }
  if (ca_file.empty()) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  // Makes SSL_connect fail on a certificate that the CA file does not vouch for; SSL_set1_host
  // below adds the check of the host name.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd_);
  SSL_set_tlsext_host_name(ssl, tls_host.c_str());
  SSL_set1_host(ssl, tls_host.c_str());
  // ALPN names carry a length byte, here 8 for "http/1.1". The size passed below leaves out the
  // literal's closing zero.
  static const unsigned char kAlpn[] = "\x08http/1.1";
  SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn - 1);
  ssl_ctx_ = ctx;
  ssl_ = ssl;
  if (SSL_connect(ssl) != 1) throw std::runtime_error("websocket test client: TLS failed");
}

WsTestClient::~WsTestClient() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
  // SSL_set_fd leaves the descriptor with its caller, so SSL_free does not close it.
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send() may take only part of the bytes. A failed write returns silently, and the
// caller learns of it from a later read. MSG_NOSIGNAL keeps a closed peer from killing the test
// with SIGPIPE.
void WsTestClient::send_raw(const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const int n =
        ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data() + at,
                         static_cast<int>(bytes.size() - at))
             : static_cast<int>(::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL));
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void WsTestClient::send_close(std::uint16_t code) {
  // High byte first: 1000 is 0x03E8 and goes out as 03 E8.
  std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  send_raw(encode_frame({.opcode = kOpClose, .masked = true, .payload = payload}));
}

bool WsTestClient::fill(std::chrono::milliseconds timeout) {
  // OpenSSL may already hold decrypted bytes that poll() cannot see on the socket; waiting then
  // could time out with data at hand.
  if (!(ssl_ && SSL_pending(static_cast<SSL*>(ssl_)) > 0)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  }
  char buf[4096];
  const int n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf)
                     : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
  // A read error counts as the end too. A timeout above leaves eof_ false, which is how
  // wait_closed() tells silence from a close.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  buffer_.append(buf, static_cast<std::size_t>(n));
  return true;
}

std::string WsTestClient::upgrade(const std::string& extra_headers) {
  send_raw(std::string("GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n") +
           "Connection: Upgrade\r\nSec-WebSocket-Key: " + kKey +
           "\r\nSec-WebSocket-Version: 13\r\n" + extra_headers + "\r\n");
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    // On a timeout or an early end the caller gets whatever part of the head arrived.
    if (!fill(std::chrono::seconds(20))) {
      std::string partial = std::move(buffer_);
      buffer_.clear();
      return partial;
    }
  }
  std::string head = buffer_.substr(0, end + 4);
  buffer_.erase(0, end + 4);
  return head;
}

// The token is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The reply
// has to equal the expected text exactly; a close or a timeout gives none and so false.
bool WsTestClient::connect_and_auth(const std::string& token) {
  if (upgrade().find(" 101 ") == std::string::npos) return false;
  send_text(R"({"type":"auth","token":")" + token + R"("})");
  const auto text = read_text();
  return text == R"({"type":"auth_ok"})";
}

std::optional<DecodedFrame> WsTestClient::read_frame(std::chrono::milliseconds timeout) {
  for (;;) {
    DecodeResult r = decode_frame(buffer_, 1 << 24);
    if (r.frame) {
      buffer_.erase(0, r.consumed);
      return std::move(r.frame);
    }
    // The timeout starts anew with each read, so it limits silence, not the whole wait for a
    // frame.
    if (!fill(timeout)) return std::nullopt;
  }
}

std::optional<std::string> WsTestClient::read_text(std::chrono::milliseconds timeout) {
  std::string text;
  for (;;) {
    auto f = read_frame(timeout);
    if (!f) return std::nullopt;
    if (f->opcode == kOpPing) {
      send_raw(encode_frame({.opcode = kOpPong, .masked = true, .payload = f->payload}));
      continue;
    }
    if (f->opcode == kOpClose) {
      // The casts to unsigned keep a byte such as 0xE8 from turning negative and spoiling the
      // code. 1005 is the protocol's number for a close without a status.
      last_close =
          f->payload.size() >= 2
              ? static_cast<std::uint16_t>((static_cast<std::uint8_t>(f->payload[0]) << 8) |
                                           static_cast<std::uint8_t>(f->payload[1]))
              : std::uint16_t{1005};
      return std::nullopt;
    }
    text += f->payload;
    if (f->fin) return text;
  }
}

bool WsTestClient::wait_closed(std::chrono::milliseconds timeout) {
  // Bytes that still arrive are buffered, and each one restarts the wait.
  while (!eof_ && fill(timeout)) {
  }
  return eof_;
}

}  // namespace zimbrel::testing::drive_server
