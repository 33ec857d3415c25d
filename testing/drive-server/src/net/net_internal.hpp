// Shared pieces of the network layer (Asio, no Beast): the plain-or-TLS stream, one accepted
// connection, and the context that the connection coroutines share across the network threads.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server_state.hpp"

namespace zimbrel::testing::drive_server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Completion condition of asio::async_read and async_write: every byte, each read or write as
// large as the kernel takes. Asio's own transfer_all caps each at 64 KiB, sixteen operations
// for a chunk of 1 MiB.
struct TransferWhole {
  std::size_t operator()(const error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

// A TCP stream with or without TLS behind one interface, so that one session code serves both.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;

  explicit AnyStream(tcp::socket socket) : tcp_(std::move(socket)) {}
  AnyStream(tcp::socket socket, asio::ssl::context& tls)
      : tls_(std::in_place, std::move(socket), tls) {}

  executor_type get_executor() { return tls_ ? tls_->get_executor() : tcp_->get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : *tcp_; }
  bool is_tls() const { return tls_.has_value(); }
  asio::ssl::stream<tcp::socket>& tls() { return *tls_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_read_some(b, std::move(handler));
          } else {
            tcp_->async_read_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (tls_) {
            tls_->async_write_some(b, std::move(handler));
          } else {
            tcp_->async_write_some(b, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  std::optional<tcp::socket> tcp_;
};

// One accepted connection. Its stream's executor is one network thread's io_context: every
// coroutine and handler that touches it, or a websocket on it, runs on that thread, so none of
// its members needs a lock. close() ends every coroutine that uses it: its socket operations
// fail and its timer is cancelled; they check `closed` before waiting again.
class Conn {
 public:
  Conn(std::uint64_t id, AnyStream stream)
      : id(id), stream(std::move(stream)), executor(this->stream.get_executor()), timer(executor) {}

  void close() {
    if (closed) return;
    closed = true;
    error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.socket().close(ignored);
    timer.cancel();
  }
  // False when the connection closed meanwhile.
  asio::awaitable<bool> sleep(std::chrono::milliseconds d) {
    if (closed) co_return false;
    timer.expires_after(d);
    co_await timer.async_wait(use_tuple);
    co_return !closed;
  }

  const std::uint64_t id;
  AnyStream stream;
  // The connection's thread, constant after construction; work for it from elsewhere is posted
  // here.
  const asio::any_io_executor executor;
  asio::steady_timer timer;
  bool closed = false;
};

class WsSession;

// What the connections share. The maps change on every network thread and are read by the
// test's threads, hence the mutex. Lock order: the ServerState's lock before `mu` (pushes are
// delivered under the former); nothing calls the ServerState while holding `mu`.
struct NetContext {
  ServerState& state;  // thread-safe itself

  std::mutex mu;
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;              // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<WsSession>> websockets;  // guarded by mu
  std::uint64_t next_conn = 1;                                     // guarded by mu
  bool stopping = false;                                           // guarded by mu
};

// Serves one accepted connection: TLS handshake when `tls`, then requests until it closes.
asio::awaitable<void> serve_connection(std::shared_ptr<Conn> conn, NetContext& cx,
                                       asio::ssl::context* tls);
// Sends a planned answer with its fault's damage; false when the connection must close.
asio::awaitable<bool> write_answer(Conn& conn, NetContext& cx, const PlannedAnswer& plan,
                                   bool keep_alive);
// Writes bytes whole; false on failure.
asio::awaitable<bool> write_all(Conn& conn, std::string_view bytes);
// Writes the two in one operation, so that a small answer leaves in one segment.
asio::awaitable<bool> write_all(Conn& conn, std::string_view first, std::string_view second);
// The websocket after its upgrade request was read (head and leftover bytes).
asio::awaitable<void> serve_websocket(std::shared_ptr<Conn> conn, NetContext& cx,
                                      RecordedRequest upgrade, std::string leftover);

}  // namespace zimbrel::testing::drive_server
