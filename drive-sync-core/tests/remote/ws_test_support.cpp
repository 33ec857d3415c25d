/*
 * Builds websocket frames as raw bytes, parses what the client sends and moves both through
 * blocking loopback sockets. The frame helpers go through encode, which writes bad frames as
 * readily as good ones. decode_client_frames and PeerSocket::read_frame both rest on decode_one,
 * which returns nothing until a frame is whole. read_head, read_frame and drain share buffer_, so
 * bytes that arrive behind one item wait there for the next call.
 */
#include "ws_test_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "remote/ws_handshake.hpp"

namespace zimbrel::core::test {
namespace {

// Limits each single poll, not a whole read: every piece that arrives starts the wait again.
constexpr int kGuardMillis = 30'000;

// Writes the mask bit and the length, with the longer forms high byte first: 300 becomes 126,
// 0x01, 0x2c. A forced form is obeyed even where it does not fit, so 65,536 in form 126 is written
// as two zero bytes.
void put_length(std::string& out, std::uint64_t length, int form, bool masked) {
  const std::uint8_t mask = masked ? 0x80 : 0;
  if (form == 0) form = length < 126 ? 0 : (length < 65'536 ? 126 : 127);
  if (form == 0) {
    // Form 0 remains only for lengths below 126, which leave the top bit free for the mask flag.
    out += static_cast<char>(mask | length);
  } else {
    out += static_cast<char>(mask | form);
    const int bytes = form == 126 ? 2 : 8;
    for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>(length >> (8 * i));
  }
}

}  // namespace

std::string encode(const ServerFrame& f) {
  std::string out;
  // A final text frame gives 0x80 | 1 = 0x81. The masks keep the three fields from spilling into
  // each other.
  out += static_cast<char>((f.fin ? 0x80 : 0) | (f.reserved & 0x70) | (f.opcode & 0x0f));
  // A claimed length changes this field alone, so a frame can promise more or fewer bytes than
  // follow.
  put_length(out, f.claimed_length.value_or(f.payload.size()), f.length_form, f.masked);
  if (f.masked) {
    const char key[4] = {1, 2, 3, 4};
    out.append(key, 4);
    for (std::size_t i = 0; i < f.payload.size(); ++i) out += f.payload[i] ^ key[i % 4];
  } else {
    out += f.payload;
  }
  return out;
}

std::string text_frame(std::string_view text, bool fin) {
  return encode({.opcode = 1, .payload = std::string(text), .fin = fin});
}
// Opcode 0 carries on a message begun by a text or binary frame with fin false; fin true here ends
// it.
std::string continuation_frame(std::string_view text, bool fin) {
  return encode({.opcode = 0, .payload = std::string(text), .fin = fin});
}
std::string binary_frame(std::string_view bytes, bool fin) {
  return encode({.opcode = 2, .payload = std::string(bytes), .fin = fin});
}
std::string ping_frame(std::string_view payload) {
  return encode({.opcode = 9, .payload = std::string(payload)});
}
// The code goes first, high byte first: 1000 becomes 0x03 0xe8. With neither code nor reason the
// payload is empty; a reason alone puts its first bytes where a reader looks for the code.
std::string close_frame(std::optional<std::uint16_t> code, std::string_view reason) {
  std::string payload;
  if (code) {
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xff);
  }
  payload += reason;
  return encode({.opcode = 8, .payload = payload});
}

// Sets consumed only when a whole frame is returned. An incomplete one gives none at whichever
// check runs short, and the caller tries again with more bytes.
static std::optional<ClientFrame> decode_one(std::string_view bytes, std::size_t& consumed) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  ClientFrame f;
  f.fin = (b0 & 0x80) != 0;
  f.reserved = b0 & 0x70;
  f.opcode = b0 & 0x0f;
  f.masked = (b1 & 0x80) != 0;
  f.length_form = b1 & 0x7f;
  std::size_t at = 2;
  std::uint64_t length = f.length_form;
  // Values 126 and 127 in the seven-bit field announce 2 or 8 length bytes; anything smaller is
  // the length itself.
  const std::size_t ext = f.length_form == 126 ? 2 : (f.length_form == 127 ? 8 : 0);
  if (bytes.size() - at < ext) return std::nullopt;
  if (ext > 0) {
    length = 0;
    for (std::size_t i = 0; i < ext; ++i) length = (length << 8) | std::uint8_t(bytes[at + i]);
    at += ext;
  }
  if (f.masked) {
    if (bytes.size() - at < 4) return std::nullopt;
    for (int i = 0; i < 4; ++i) f.key[i] = std::uint8_t(bytes[at + i]);
    at += 4;
  }
  // Compares with the bytes left instead of adding length to at, since a 64-bit length could
  // overflow the sum.
  if (bytes.size() - at < length) return std::nullopt;
  f.payload = std::string(bytes.substr(at, length));
  if (f.masked) {
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= f.key[i % 4];
  }
  // A masked "hi" takes 2 + 4 + 2 = 8 bytes.
  consumed = at + length;
  return f;
}

std::vector<ClientFrame> decode_client_frames(std::string& bytes) {
  std::vector<ClientFrame> out;
  std::size_t pos = 0;
  std::size_t consumed = 0;
  // A decoded frame consumes at least its two header bytes, so the loop always advances.
  while (auto f = decode_one(std::string_view(bytes).substr(pos), consumed)) {
    out.push_back(std::move(*f));
    pos += consumed;
  }
  bytes.erase(0, pos);
  return out;
}

PeerSocket& PeerSocket::operator=(PeerSocket&& other) noexcept {
  // The old descriptor is closed before it is overwritten, or it would leak.
  close();
  fd_ = std::exchange(other.fd_, -1);
  buffer_ = std::move(other.buffer_);
  return *this;
}

PeerSocket::~PeerSocket() { close(); }

void PeerSocket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void PeerSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so that a later close() or the destructor does not close a number
  // the system may have given out again.
  fd_ = -1;
}

bool PeerSocket::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection the client has closed would raise SIGPIPE and end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PeerSocket::fill() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kGuardMillis) <= 0) return false;
  char chunk[4096];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  // Zero is the client's orderly end, negative an error; callers see both as no more data.
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string PeerSocket::read_head() {
  for (;;) {
    const std::size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The 4 includes the blank line in the head. Frames received behind it stay in buffer_.
      std::string head = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      return head;
    }
    if (!fill()) return {};
  }
}

std::optional<ClientFrame> PeerSocket::read_frame() {
  for (;;) {
    std::size_t consumed = 0;
    if (auto f = decode_one(buffer_, consumed)) {
      buffer_.erase(0, consumed);
      return f;
    }
    if (!fill()) return std::nullopt;
  }
}

bool PeerSocket::wait_for_end() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kGuardMillis) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset also counts as the end, because closing a socket with unread data can send one.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
}

std::string PeerSocket::drain() {
  for (;;) {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n <= 0) break;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
  // Includes bytes left over from earlier reads and leaves the buffer empty.
  return std::exchange(buffer_, {});
}

PeerListener::PeerListener(const char* address) {
  // Zeroed storage leaves the port at 0, which asks the system for a free one.
  sockaddr_storage storage{};
  socklen_t size = 0;
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a->sin_addr);
    size = sizeof *a;
  }
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // getsockname overwrites storage with the bound address, so the port can be read from it below.
  // Any failure leaves fd_ at -1, which ok() reports.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(fd_, 8) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                   : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

PeerListener::~PeerListener() {
  if (fd_ >= 0) ::close(fd_);
}

PeerSocket PeerListener::accept() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, kGuardMillis) <= 0) return PeerSocket();
  // A failed accept returns -1, which makes a closed PeerSocket.
  return PeerSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
}

std::pair<boost::asio::ip::tcp::socket, PeerSocket> loopback_pair(
    boost::asio::any_io_executor executor) {
  PeerListener listener;
  if (!listener.ok()) throw std::runtime_error("cannot listen on loopback");
  boost::asio::ip::tcp::socket client(executor);
  // Connecting before accept does not block this one thread: the kernel completes the connection
  // into the listen queue. The listener closes on return, but the accepted connection stays open.
  client.connect({boost::asio::ip::make_address("127.0.0.1"), listener.port()});
  PeerSocket peer = listener.accept();
  return {std::move(client), std::move(peer)};
}

std::string upgrade_response(std::string_view request_head) {
  constexpr std::string_view kKey = "Sec-WebSocket-Key: ";
  const std::size_t at = request_head.find(kKey);
  std::string key;
  if (at != std::string_view::npos) {
    const std::size_t start = at + kKey.size();
    // Takes the text up to the end of the line. A request without the header leaves the key empty,
    // and an answer is still built from it.
    key = std::string(request_head.substr(start, request_head.find("\r\n", start) - start));
  }
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         remote::websocket_accept(key) + "\r\n\r\n";
}

}  // namespace zimbrel::core::test
