#include "net/net_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <future>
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

}  // namespace

struct NetServer::Impl {
  explicit Impl(ServerState& state) : cx{state} {}

  asio::io_context ioc{1};
  std::optional<asio::ssl::context> tls;
  std::optional<tcp::acceptor> acceptor;
  NetContext cx;
  std::uint16_t port = 0;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::thread thread;
  std::promise<void> finished;

  asio::awaitable<void> accept_loop() {
    while (!cx.stopping) {
      auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
      if (ec) {
        if (cx.stopping || ec == asio::error::operation_aborted) break;
        continue;
      }
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const std::uint64_t id = cx.next_conn++;
      auto conn = std::make_shared<Conn>(
          id, tls ? AnyStream(std::move(socket), *tls) : AnyStream(std::move(socket)));
      cx.conns[id] = conn;
      asio::co_spawn(ioc, serve(conn), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Conn> conn) {
    co_await serve_connection(conn, cx, tls ? &*tls : nullptr);
    cx.conns.erase(conn->id);
  }

  template <class Fn>
  void for_websockets(const WsTarget& target, Fn fn) {
    asio::post(ioc, [this, target, fn = std::move(fn)] {
      std::vector<std::shared_ptr<WsSession>> chosen;
      for (auto& [id, session] : cx.websockets) {
        if (session->addressed_by(target)) chosen.push_back(session);
      }
      for (auto& session : chosen) fn(*session);
    });
  }
};

NetServer::NetServer(ServerState& state, const Options& options)
    : impl_(std::make_unique<Impl>(state)) {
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
  s.acceptor.emplace(s.ioc);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("test server cannot listen: " + ec.message());
  s.port = s.acceptor->local_endpoint().port();
  asio::co_spawn(s.ioc, s.accept_loop(), asio::detached);
  s.guard.emplace(s.ioc.get_executor());
  s.thread = std::thread([&s] {
    for (;;) {
      try {
        s.ioc.run();
        break;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "zimbrel-test-server: %s\n", e.what());  // and serve on
      }
    }
    s.finished.set_value();
  });
}

NetServer::~NetServer() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] {
    s.cx.stopping = true;
    error_code ignored;
    s.acceptor->close(ignored);
    for (auto& [id, weak] : s.cx.conns) {
      if (auto conn = weak.lock()) conn->close();
    }
    for (auto& [id, session] : std::map(s.cx.websockets)) session->drop();
    s.guard.reset();
  });
  // Closed connections end their coroutines; stop anyway if one lingers.
  auto done = s.finished.get_future();
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) s.ioc.stop();
  s.thread.join();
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
  asio::post(impl_->ioc, [this, pushes = std::move(pushes)] {
    for (const Push& push : pushes) {
      std::vector<std::shared_ptr<WsSession>> chosen;
      for (auto& [id, session] : impl_->cx.websockets) {
        for (const auto& device : push.device_ids) {
          if (session->has_device(device)) {
            chosen.push_back(session);
            break;
          }
        }
      }
      for (auto& session : chosen) {
        if (push.close_code) {
          session->close(*push.close_code);
        } else {
          session->send_text(push.text);
        }
      }
    }
  });
}

}  // namespace zimbrel::testing::drive_server
