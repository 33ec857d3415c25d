#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for the transport tests: one thread per connection,
// blocking I/O, plain or TLS. It records every request byte for byte and lets each test
// answer (or misbehave) as it likes.

#include <openssl/ssl.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zimbrel::core::test {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string head;  // request line and fields as sent, up to and including the blank line
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // accept order of the connection it came on, from 0

  // First field called `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  bool has_line(std::string_view line) const;  // an exact "Name: value" line of the head
};

// The server's side of one connection, for handlers. Blocking; connection thread only.
class ServerConnection {
 public:
  virtual ~ServerConnection() = default;
  virtual bool write(std::string_view bytes) = 0;
  // Writes without blocking as long as the client takes the bytes; returns how many were
  // written before the client stopped reading (== bytes.size() if it never did).
  virtual std::size_t write_until_blocked(std::string_view bytes) = 0;
  // Blocks until the client closes the connection (true) or the server stops (false).
  virtual bool wait_until_client_closes() = 0;
  // Ends the connection after the handler returns instead of reading the next request.
  void close_after() { close_after_ = true; }
  bool closing() const { return close_after_; }

 private:
  bool close_after_ = false;
};

using RequestHandler = std::function<void(const ReceivedRequest&, ServerConnection&)>;

struct ServerTls {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;
};

class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(RequestHandler handler, std::optional<ServerTls> tls = {});
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:{port}{path}" (https with TLS).
  std::string url(std::string_view path) const;
  std::string url_for_host(std::string_view host, std::string_view path) const;

  std::vector<ReceivedRequest> requests() const;
  int accepted_connections() const;
  int connections_closed_by_client() const;
  int failed_handshakes() const;
  // The protocols the last TLS client offered through ALPN, in its order.
  std::vector<std::string> offered_alpn() const;
  // The server name (SNI) of each TLS connection that completed its handshake, "" for none.
  std::vector<std::string> server_names() const;

  // Blocks until `done()` holds, checked whenever the server's state changes. False after a
  // generous guard against hangs (not a timing assertion: a passing test never waits it out).
  bool wait_until(const std::function<bool()>& done) const;
  // Wakes wait_until from a handler after it changed the test's own state.
  void notify() const;

 private:
  class Connection;
  void accept_loop();
  void serve(int fd, int index);
  bool count_client_close();  // false when the server is stopping
  // Counts a change of the server's or the test's state and wakes wait_until. Holds mu_.
  void note_change_locked() const;
  static int alpn_select(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                         const unsigned char* in, unsigned int inlen, void* self);

  RequestHandler handler_;
  SSL_CTX* tls_ = nullptr;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  mutable std::uint64_t changes_ = 0;  // changes noted so far
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  std::vector<int> open_fds_;
  std::vector<ReceivedRequest> requests_;
  int accepted_ = 0;
  int closed_by_client_ = 0;
  int failed_handshakes_ = 0;
  std::vector<std::string> offered_alpn_;
  std::vector<std::string> server_names_;
};

// "HTTP/1.1 {status} X\r\n", the fields, Content-Length of `body`, a blank line and `body`.
std::string http_response(int status, std::string_view body = {},
                          const std::vector<std::pair<std::string, std::string>>& fields = {});

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_loopback_port();

}  // namespace zimbrel::core::test
