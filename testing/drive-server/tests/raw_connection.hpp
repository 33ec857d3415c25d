// A plain TCP connection to the server for byte-exact exchanges.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace zimbrel::testing::drive_server {

// Opens a blocking IPv4 TCP connection to a loopback port, sends bytes as given and returns the
// answer cut at a delimiter. A failed connect sets a flag and throws nothing, so callers check
// connected() first. Bytes received beyond a delimiter wait in buffer_ for the next read_until().
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error return, where a SIGPIPE would
      // end the test process.
      const auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }
  // Bytes up to and including `end`, or what came before the connection ended or went quiet
  // for `timeout`.
  std::string read_until(const std::string& end,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (;;) {
      // Searched before waiting: with "ab;cd;" buffered and ";" as end, two calls give "ab;" and
      // "cd;" without polling.
      if (const auto at = buffer_.find(end); at != std::string::npos) {
        std::string out = buffer_.substr(0, at + end.size());
        buffer_.erase(0, at + end.size());
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      char buf[4096];
      // The timeout starts afresh on each pass, so a peer that keeps trickling bytes can hold the
      // read open for longer.
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) break;
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    return std::exchange(buffer_, {});
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace zimbrel::testing::drive_server
