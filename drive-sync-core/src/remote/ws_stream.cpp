/*
 * Turns partial reads and writes into whole ones: each helper calls the stream again with the rest
 * of the span until it is done or an error ends it. After an error the caller is not told how many
 * bytes had already moved.
 */
#include "remote/ws_stream.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <string>

namespace zimbrel::core::remote {

std::string ws_io_error_text(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof || ec == boost::asio::ssl::error::stream_truncated) {
    return "early eof";
  }
  return ec.message();
}

boost::asio::awaitable<boost::system::error_code> ws_read_exact(WsStream& stream,
                                                                std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    const WsIo io = co_await stream.read_some(into.subspan(have));
    if (io.ec) co_return io.ec;
    // No bytes and no error would repeat this loop forever, so it counts as the end of the stream.
    if (io.bytes == 0) co_return boost::asio::error::eof;
    have += io.bytes;
  }
  co_return boost::system::error_code{};
}

boost::asio::awaitable<boost::system::error_code> ws_write_all(WsStream& stream,
                                                               std::span<const std::uint8_t> from) {
  std::size_t done = 0;
  // An empty span succeeds without touching the stream.
  while (done < from.size()) {
    const WsIo io = co_await stream.write_some(from.subspan(done));
    if (io.ec) co_return io.ec;
    if (io.bytes == 0) co_return boost::asio::error::broken_pipe;
    done += io.bytes;
  }
  co_return boost::system::error_code{};
}

}  // namespace zimbrel::core::remote
