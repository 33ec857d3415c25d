/*
 * Answers HTTP/1.1 requests over real loopback sockets for tests. One thread accepts connections
 * and gives each its own thread, which does the TLS handshake if there is one, then alternates
 * between parsing a request, recording it and running the test's handler on it. Counters and
 * recorded requests are shared under one mutex, and a change count wakes waiting tests. Handlers
 * run without that mutex, so they may call the server's accessors. The destructor shuts the
 * sockets down to unblock the threads, joins them, and only then frees the TLS context.
 */
#include "loopback_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>

namespace zimbrel::core::test {
namespace {

constexpr auto kServerHangGuard = std::chrono::seconds(60);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (same_name(n, name)) return v;
  }
  return std::nullopt;
}

// Searching with a line break on both sides rules out partial matches: "Host: a" does not match
// inside "Host: ab". The request line has no line break before it, so it never matches.
bool ReceivedRequest::has_line(std::string_view line) const {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

class LoopbackHttpServer::Connection final : public ServerConnection {
 public:
  Connection(LoopbackHttpServer& server, int fd, SSL* ssl) : server_(server), fd_(fd), ssl_(ssl) {}
  ~Connection() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // > 0 bytes, 0 when the client closed, -1 on failure (or the server stopping). A client
  // that closes with bytes still unread resets the connection instead of ending it.
  long read_some(char* buf, std::size_t size) {
    if (ssl_ != nullptr) {
      const int n = SSL_read(ssl_, buf, static_cast<int>(size));
      if (n > 0) return n;
      // SSL_get_error also looks at the thread's error queue, so the queue is emptied afterwards
      // to keep an old entry from affecting the next call's result.
      const int err = SSL_get_error(ssl_, n);
      ERR_clear_error();
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      return err == SSL_ERROR_SYSCALL && errno == ECONNRESET ? 0 : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, size, 0);
      if (n >= 0) return n;
      if (errno == ECONNRESET) return 0;
      if (errno != EINTR) return -1;
    }
  }

  bool write(std::string_view bytes) override {
    while (!bytes.empty()) {
      long n = 0;
      if (ssl_ != nullptr) {
        n = SSL_write(ssl_, bytes.data(),
                      static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        ERR_clear_error();
      } else {
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  std::size_t write_until_blocked(std::string_view bytes) override {
    // Under TLS this goes through the blocking write, so the result is either the full size or 0,
    // with no count in between.
    if (ssl_ != nullptr) return write(bytes) ? bytes.size() : 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EAGAIN: the client's buffers are full
      }
    }
    return done;
  }

  bool wait_until_client_closes() override {
    char buf[4096];
    for (;;) {
      const long n = read_some(buf, sizeof buf);
      if (n > 0) continue;
      // Set on failure too, so that serve() stops and does not count the same close again. The
      // destructor's shutdown also makes recv return 0, which count_client_close() tells apart by
      // stopping_.
      ended_ = true;
      return n == 0 && server_.count_client_close();
    }
  }

  // Reads the next request; nullopt when the connection ended.
  std::optional<ReceivedRequest> next_request(int index) {
    // A read may bring the start of the next request along with this one; whatever follows the
    // body stays in pending_ for the next call.
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    ReceivedRequest req;
    req.connection = index;
    req.head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::string_view head(req.head);
    const auto line_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, line_end);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is characters 0 to 2 and the
    // target the two characters from 4, "/a".
    const auto sp1 = request_line.find(' ');
    const auto sp2 = request_line.find(' ', sp1 + 1);
    req.method = std::string(request_line.substr(0, sp1));
    req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty() && !rest.starts_with("\r\n")) {
      const auto eol = rest.find("\r\n");
      const std::string_view field = rest.substr(0, eol);
      const auto colon = field.find(':');
      req.headers.emplace_back(std::string(field.substr(0, colon)),
                               std::string(trim(field.substr(colon + 1))));
      rest.remove_prefix(eol + 2);
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = std::stoull(*cl);
    while (pending_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    req.body = pending_.substr(0, length);
    pending_.erase(0, length);
    return req;
  }

  bool client_closed_while_idle() const { return client_closed_; }
  bool ended() const { return ended_; }

 private:
  bool fill() {
    char buf[64 * 1024];
    const long n = read_some(buf, sizeof buf);
    if (n <= 0) {
      client_closed_ = n == 0 && pending_.empty();
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  LoopbackHttpServer& server_;
  int fd_;
  SSL* ssl_;
  std::string pending_;
  bool client_closed_ = false;
  bool ended_ = false;  // the handler saw the connection end
};

LoopbackHttpServer::LoopbackHttpServer(RequestHandler handler, std::optional<ServerTls> tls)
    : handler_(std::move(handler)) {
  // MSG_NOSIGNAL covers only the direct sends; OpenSSL writes to the socket itself, and without
  // this a vanished client could kill the process with SIGPIPE. The setting is process-wide.
  std::signal(SIGPIPE, SIG_IGN);
  if (tls) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_, tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls->key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      throw std::runtime_error("test server: TLS set-up failed");
    }
    // A client that drops the TCP connection without a TLS close_notify then reads as a normal
    // end, SSL_ERROR_ZERO_RETURN, so read_some() returns 0.
    SSL_CTX_set_options(tls_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_alpn_select_cb(tls_, &LoopbackHttpServer::alpn_select, this);
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port, and getsockname reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  {
    std::lock_guard lock(mu_);
    // Set before the shutdowns, under the same lock, so that a thread woken by them does not count
    // its end as a client's close.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread goes first: once it has ended, nothing adds to threads_, which is then
  // walked without the lock. The connection threads need mu_ to finish, so no join may happen
  // while holding it.
  accept_thread_.join();
  for (auto& t : threads_) t.join();
  ::close(listen_fd_);
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

std::string LoopbackHttpServer::url(std::string_view path) const {
  return url_for_host("127.0.0.1", path);
}

std::string LoopbackHttpServer::url_for_host(std::string_view host, std::string_view path) const {
  return std::string(tls_ != nullptr ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

int LoopbackHttpServer::accepted_connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

int LoopbackHttpServer::connections_closed_by_client() const {
  std::lock_guard lock(mu_);
  return closed_by_client_;
}

int LoopbackHttpServer::failed_handshakes() const {
  std::lock_guard lock(mu_);
  return failed_handshakes_;
}

std::vector<std::string> LoopbackHttpServer::offered_alpn() const {
  std::lock_guard lock(mu_);
  return offered_alpn_;
}

std::vector<std::string> LoopbackHttpServer::server_names() const {
  std::lock_guard lock(mu_);
  return server_names_;
}

bool LoopbackHttpServer::wait_until(const std::function<bool()>& done) const {
  std::unique_lock lock(mu_);
  // `done` may call the accessors above, so it runs without the lock; a change made while it ran
  // is seen by its count, so that its wake-up is not lost.
  for (auto deadline = std::chrono::steady_clock::now() + kServerHangGuard;;) {
    const std::uint64_t seen = changes_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // With changes_ at 4 before done() and 5 after it, the predicate holds at once and done() runs
    // again without sleeping. False means the deadline passed, and one last check decides.
    if (!changed_.wait_until(lock, deadline, [&] { return changes_ != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

void LoopbackHttpServer::note_change_locked() const {
  ++changes_;
  changed_.notify_all();
}

void LoopbackHttpServer::notify() const {
  std::lock_guard lock(mu_);
  note_change_locked();
}

int LoopbackHttpServer::alpn_select(SSL*, const unsigned char** out, unsigned char* outlen,
                                    const unsigned char* in, unsigned int inlen, void* self) {
  std::vector<std::string> list;
  int chosen = -1;
  // Each entry is a length byte followed by the name. For "\x02h2\x08http/1.1", 12 bytes, the
  // entries start at 0 and 3; chosen becomes 3, so the answer is the 8 bytes from offset 4.
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    list.emplace_back(reinterpret_cast<const char*>(in + i + 1), n);
    if (list.back() == "http/1.1") chosen = static_cast<int>(i);
    i += 1 + n;
  }
  auto* server = static_cast<LoopbackHttpServer*>(self);
  {
    std::lock_guard lock(server->mu_);
    server->offered_alpn_ = std::move(list);
  }
  // NOACK continues the handshake without a protocol chosen, instead of failing it.
  if (chosen < 0) return SSL_TLSEXT_ERR_NOACK;
  *out = in + chosen + 1;
  *outlen = in[chosen];
  return SSL_TLSEXT_ERR_OK;
}

bool LoopbackHttpServer::count_client_close() {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ++closed_by_client_;
  note_change_locked();
  return true;
}

void LoopbackHttpServer::accept_loop() {
  for (int index = 0;; ++index) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // Held until the thread is in threads_ and its socket in open_fds_, so the destructor finds
    // both. A connection accepted after stopping_ was set is closed here without a thread.
    std::lock_guard lock(mu_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd, index] { serve(fd, index); });
    note_change_locked();
  }
}

void LoopbackHttpServer::serve(int fd, int index) {
  SSL* ssl = nullptr;
  bool handshake_ok = true;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      ERR_clear_error();
      handshake_ok = false;
      std::lock_guard lock(mu_);
      ++failed_handshakes_;
      note_change_locked();
    } else {
      const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      std::lock_guard lock(mu_);
      server_names_.emplace_back(name != nullptr ? name : "");
    }
  }
  {
    // The inner scope frees the SSL object before the socket is closed. It also covers a failed
    // handshake, where the loop is skipped.
    Connection conn(*this, fd, ssl);
    while (handshake_ok) {
      auto req = conn.next_request(index);
      if (!req) {
        if (conn.client_closed_while_idle()) count_client_close();
        break;
      }
      {
        // Recorded before the handler runs, so a test can wait for a request whose handler is
        // still blocked.
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
        note_change_locked();
      }
      handler_(*req, conn);
      if (conn.closing() || conn.ended()) break;
    }
  }
  // Removal and close happen under one lock: after the close the kernel may reuse the number, and
  // the destructor must not shut down an unrelated descriptor.
  std::lock_guard lock(mu_);
  open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
  ::close(fd);
  note_change_locked();
}

std::string http_response(int status, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " R\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  // These two statuses never carry a body, so they get no length. For other statuses,
  // http_response(200, "hi") for example, the text ends in "Content-Length: 2", the blank line and
  // "hi".
  if (status != 204 && status != 304)
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

// The kernel picks a free port for port 0, and the socket is closed again without ever calling
// listen.
std::uint16_t closed_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace zimbrel::core::test
