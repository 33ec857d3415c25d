#include "net/net_server.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "net/ws_session.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Offered "http/1.1" is taken; a client offering only "h2" gets no protocol and HTTP/1.1.
int select_http11(SSL*, const unsigned char** out, unsigned char* out_len, const unsigned char* in,
                  unsigned int in_len, void*) {
  for (unsigned int i = 0; i < in_len;) {
    const unsigned int len = in[i];
    if (i + 1 + len <= in_len &&
        std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == "http/1.1") {
      *out = in + i + 1;
      *out_len = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::size_t network_threads(const Options& options) {
  if (options.threads > 0) return options.threads;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
}

}  // namespace

// One io_context per thread, each run by its thread alone: a connection lives on one of them,
// so its handlers never run at once without a strand, and a completion never wakes another
// thread. With one io_context shared by four threads, those wake-ups cost the server of the
// upload benchmark nearly twice the CPU of one thread.
struct NetServer::Impl {
  Impl(ServerState& state, std::size_t thread_count) : cx{state}, threads_left(thread_count) {
    for (std::size_t i = 0; i < thread_count; ++i) {
      loops.push_back(std::make_unique<asio::io_context>(1));
      guards.emplace_back(loops.back()->get_executor());
    }
  }

  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;  // on loops[0], with its accept loop
  std::size_t next_loop = 0;              // accept loop only: where the next connection goes
  NetContext cx;
  std::uint16_t port = 0;
  std::vector<std::thread> threads;

  std::mutex done_mu;
  std::condition_variable done;
  std::size_t threads_left;  // guarded by done_mu: threads whose loop has not returned

  asio::awaitable<void> accept_loop() {
    for (;;) {
      // Connections take the loops in turn.
      asio::io_context& loop = *loops[next_loop++ % loops.size()];
      auto [ec, socket] =
          co_await acceptor->async_accept(asio::any_io_executor(loop.get_executor()), use_tuple);
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) break;
      if (ec) continue;
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::unique_lock lock(cx.mu);
      if (cx.stopping) break;
      const std::uint64_t id = cx.next_conn++;
      auto conn = std::make_shared<Conn>(
          id, tls ? AnyStream(std::move(socket), *tls) : AnyStream(std::move(socket)));
      cx.conns[id] = conn;
      lock.unlock();
      asio::co_spawn(conn->executor, serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    co_await serve_connection(conn, cx, tls ? &*tls : nullptr);
    std::lock_guard lock(cx.mu);
    cx.conns.erase(conn->id);
  }

  // Runs `fn` on each websocket that `target` addresses, on that websocket's thread, in call
  // order, so frames go out in call order.
  template <class Fn>
  void for_websockets(const WsTarget& target, Fn fn) {
    auto shared = std::make_shared<const Fn>(std::move(fn));
    std::lock_guard lock(cx.mu);
    for (const auto& [id, session] : cx.websockets) {
      session->in_order([target, shared](WsSession& s) {
        if (s.addressed_by(target)) (*shared)(s);
      });
    }
  }

  void run_thread(asio::io_context& loop) {
    for (;;) {
      try {
        loop.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zimbrel-test-server: %s\n", e.what());  // and serve on
      }
    }
    std::lock_guard lock(done_mu);
    if (--threads_left == 0) done.notify_all();
  }
};

NetServer::NetServer(ServerState& state, const Options& options)
    : impl_(std::make_unique<Impl>(state, network_threads(options))) {
  Impl& s = *impl_;
  if (options.tls) {
    s.tls.emplace(asio::ssl::context::tls_server);
    error_code ec;
    s.tls->use_certificate_chain(asio::buffer(options.tls->cert_pem), ec);
    if (!ec)
      s.tls->use_private_key(asio::buffer(options.tls->key_pem), asio::ssl::context::pem, ec);
    if (ec) throw std::runtime_error("test server TLS identity: " + ec.message());
    SSL_CTX_set_alpn_select_cb(s.tls->native_handle(), select_http11, nullptr);
  }
  error_code ec;
  s.acceptor.emplace(*s.loops.front());
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("test server cannot listen: " + ec.message());
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(*s.loops.front(), s.accept_loop(), asio::detached);
  for (auto& loop : s.loops) s.threads.emplace_back([&s, &loop] { s.run_thread(*loop); });
}

NetServer::~NetServer() {
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(s.cx.mu);
    s.cx.stopping = true;
    for (const auto& [id, weak] : s.cx.conns) {
      if (auto conn = weak.lock()) open.push_back(std::move(conn));
    }
  }
  asio::post(*s.loops.front(), [&s] {
    error_code ignored;
    s.acceptor->close(ignored);
  });
  // A websocket's connection is among these: closing it ends the websocket too.
  for (auto& conn : open) asio::post(conn->executor, [conn] { conn->close(); });
  open.clear();
  s.guards.clear();
  // Closed connections end their coroutines; stop anyway if one lingers.
  {
    std::unique_lock lock(s.done_mu);
    if (!s.done.wait_for(lock, std::chrono::seconds(5), [&s] { return s.threads_left == 0; })) {
      for (auto& loop : s.loops) loop->stop();
    }
  }
  for (auto& thread : s.threads) thread.join();
}

std::uint16_t NetServer::port() const { return impl_->port; }

void NetServer::ws_send_text(const WsTarget& target, std::string text) {
  impl_->for_websockets(target, [text = std::move(text)](WsSession& s) { s.send_text(text); });
}

void NetServer::ws_send_bytes(const WsTarget& target, std::string bytes) {
  impl_->for_websockets(target, [bytes = std::move(bytes)](WsSession& s) { s.send_bytes(bytes); });
}

void NetServer::ws_close(const WsTarget& target, std::optional<std::uint16_t> code) {
  impl_->for_websockets(target, [code](WsSession& s) { s.close(code); });
}

void NetServer::ws_drop(const WsTarget& target) {
  impl_->for_websockets(target, [](WsSession& s) { s.drop(); });
}

void NetServer::deliver(std::vector<Push> pushes) {
  auto shared = std::make_shared<const std::vector<Push>>(std::move(pushes));
  std::lock_guard lock(impl_->cx.mu);
  for (const auto& [id, session] : impl_->cx.websockets) {
    session->in_order([shared](WsSession& s) {
      for (const Push& push : *shared) {
        const bool addressed = std::any_of(push.device_ids.begin(), push.device_ids.end(),
                                           [&](const auto& d) { return s.has_device(d); });
        if (!addressed) continue;
        if (push.close_code) {
          s.close(*push.close_code);
        } else {
          s.send_text(push.text);
        }
      }
    });
  }
}

}  // namespace zimbrel::testing::drive_server
