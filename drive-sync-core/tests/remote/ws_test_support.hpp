#pragma once

// The server's side of a websocket for the client's tests: raw frames built byte by byte, the
// client's masked frames decoded, and a blocking loopback socket the test thread drives while
// the client runs on a Runtime.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::core::test {

// A frame as a server (or a misbehaving one) writes it.
struct ServerFrame {
  std::uint8_t opcode = 1;
  std::string payload;
  bool fin = true;
  std::uint8_t reserved = 0;  // bits 0x70
  bool masked = false;
  // The length field's form: 0 picks the shortest, 126 or 127 forces one.
  int length_form = 0;
  // A length to claim instead of the payload's (the payload is still written as given).
  std::optional<std::uint64_t> claimed_length;
};

std::string encode(const ServerFrame& frame);
std::string text_frame(std::string_view text, bool fin = true);
std::string continuation_frame(std::string_view text, bool fin);
std::string binary_frame(std::string_view bytes, bool fin);
std::string ping_frame(std::string_view payload);
std::string close_frame(std::optional<std::uint16_t> code, std::string_view reason = {});

// A frame the client wrote, unmasked.
struct ClientFrame {
  bool fin = false;
  std::uint8_t reserved = 0;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::array<std::uint8_t, 4> key{};
  int length_form = 0;  // the 7-bit field: the length itself, 126 or 127
  std::string payload;
};

// The frames of `bytes`; an incomplete tail is left in `bytes`.
std::vector<ClientFrame> decode_client_frames(std::string& bytes);

// The test's blocking end of a loopback TCP connection. Reads give up after a generous guard
// against hangs (never reached by a passing test).
class PeerSocket {
 public:
  explicit PeerSocket(int fd = -1) : fd_(fd) {}
  PeerSocket(PeerSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PeerSocket& operator=(PeerSocket&& other) noexcept;
  ~PeerSocket();

  bool write(std::string_view bytes);
  // The bytes up to and including the first empty line (an HTTP head), or "" on end or guard.
  std::string read_head();
  // The next whole client frame; none at the end of the stream or on the guard.
  std::optional<ClientFrame> read_frame();
  // True once the client closed its side (after any bytes still unread are thrown away).
  bool wait_for_end();
  // Bytes the client has written that nobody read yet, without waiting.
  std::string drain();
  // Sends the end of the stream but keeps reading, so the client's bytes never meet a reset.
  void shutdown_write();
  void close();

 private:
  bool fill();  // reads more into buffer_; false at end or guard
  int fd_;
  std::string buffer_;
};

// Listens on a loopback address ("127.0.0.1" or "::1") at a free port.
class PeerListener {
 public:
  explicit PeerListener(const char* address = "127.0.0.1");
  ~PeerListener();
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  PeerSocket accept();

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A connected loopback pair: the client's end as an Asio socket on `executor`.
std::pair<boost::asio::ip::tcp::socket, PeerSocket> loopback_pair(
    boost::asio::any_io_executor executor);

// The response that accepts the upgrade request `head`.
std::string upgrade_response(std::string_view request_head);

}  // namespace zimbrel::core::test
