// The byte stream under one websocket: plain TCP or TLS over TCP, behind one interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace zimbrel::core::remote {

struct WsIo {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

// Owned by the websocket's code alone and dropped when the websocket ends; dropping it closes
// the connection without any farewell. Operations resume on the awaiting coroutine's executor
// and are cancelled with it.
class WsStream {
 public:
  virtual ~WsStream() = default;

  // Some bytes (at least one) into `into`; the end of the stream is an error (eof).
  virtual boost::asio::awaitable<WsIo> read_some(std::span<std::uint8_t> into) = 0;
  // Some bytes of `from`, possibly fewer than asked. Nothing is buffered: written is sent.
  virtual boost::asio::awaitable<WsIo> write_some(std::span<const std::uint8_t> from) = 0;
  // TLS: sends the close notification without waiting for the peer's; then shuts down the
  // TCP write side.
  virtual boost::asio::awaitable<boost::system::error_code> shutdown() = 0;
};

// The text of an I/O failure as the websocket reports it: the end of the stream (also a TLS
// stream cut without its close notification) is "early eof".
std::string ws_io_error_text(const boost::system::error_code& ec);

// Reads exactly into.size() bytes.
boost::asio::awaitable<boost::system::error_code> ws_read_exact(WsStream& stream,
                                                                std::span<std::uint8_t> into);
// Writes all of `from`; a write that accepts no bytes is an error.
boost::asio::awaitable<boost::system::error_code> ws_write_all(WsStream& stream,
                                                               std::span<const std::uint8_t> from);

}  // namespace zimbrel::core::remote
