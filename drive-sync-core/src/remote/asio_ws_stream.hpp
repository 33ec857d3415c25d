// WsStream over an Asio stream: a TCP socket or a TLS stream over one. Only the websocket's
// own sources and tests include this.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "remote/ws_stream.hpp"

namespace zimbrel::core::remote {

template <class S>
class AsioWsStream final : public WsStream {
 public:
  explicit AsioWsStream(S stream) : stream_(std::move(stream)) {}

  boost::asio::awaitable<WsIo> read_some(std::span<std::uint8_t> into) override {
    auto op = stream_.async_read_some(boost::asio::buffer(into.data(), into.size()),
                                      boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    co_return WsIo{ec, n};
  }

  boost::asio::awaitable<WsIo> write_some(std::span<const std::uint8_t> from) override {
    auto op = stream_.async_write_some(boost::asio::buffer(from.data(), from.size()),
                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [ec, n] = co_await std::move(op);
    co_return WsIo{ec, n};
  }

  boost::asio::awaitable<boost::system::error_code> shutdown() override {
    boost::system::error_code ec;
    if constexpr (!std::is_same_v<S, boost::asio::ip::tcp::socket>) {
      // Marked as if the peer's close notification had come: SSL_shutdown then only sends ours
      // instead of waiting for an answer that a server may never give.
      SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
      auto op = stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto [tls_ec] = co_await std::move(op);
      ec = tls_ec;
    }
    boost::system::error_code tcp_ec;
    tcp_socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, tcp_ec);
    co_return ec ? ec : tcp_ec;
  }

  S& stream() { return stream_; }

 private:
  boost::asio::ip::tcp::socket& tcp_socket() {
    if constexpr (std::is_same_v<S, boost::asio::ip::tcp::socket>) {
      return stream_;
    } else {
      return stream_.next_layer();
    }
  }

  S stream_;
};

using TcpWsStream = AsioWsStream<boost::asio::ip::tcp::socket>;
using TlsWsStream = AsioWsStream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

}  // namespace zimbrel::core::remote
