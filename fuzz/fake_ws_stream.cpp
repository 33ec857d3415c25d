/*
 * Plays a fixed input through the stream interface without a socket, and drives coroutines to
 * completion. Each successful read drops its bytes from the remaining view, so the next one
 * continues where it stopped. Fuzz bytes can pick the piece sizes, and with them where reads
 * split.
 */
#include "fake_ws_stream.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <limits>

namespace zimbrel::fuzz {
namespace asio = boost::asio;
using core::remote::WsIo;

FakeWsStream::FakeWsStream(Input bytes, std::vector<std::size_t> pieces, bool writes_fail)
    : rest_(bytes), pieces_(std::move(pieces)), writes_fail_(writes_fail) {
  // The modulo in read_some would divide by zero on an empty list.
  if (pieces_.empty()) pieces_.push_back(std::numeric_limits<std::size_t>::max());
}

asio::awaitable<WsIo> FakeWsStream::read_some(std::span<std::uint8_t> into) {
  if (rest_.empty()) co_return WsIo{asio::error::eof, 0};
  // A piece of zero would make a read succeed without progress.
  const std::size_t piece = std::max<std::size_t>(1, pieces_[next_piece_++ % pieces_.size()]);
  const std::size_t n = std::min({piece, into.size(), rest_.size()});
  std::copy_n(rest_.begin(), n, into.begin());
  rest_ = rest_.subspan(n);
  co_return WsIo{{}, n};
}

asio::awaitable<WsIo> FakeWsStream::write_some(std::span<const std::uint8_t> from) {
  if (writes_fail_) co_return WsIo{asio::error::broken_pipe, 0};
  written_ += from.size();
  co_return WsIo{{}, from.size()};
}

asio::awaitable<boost::system::error_code> FakeWsStream::shutdown() {
  co_return boost::system::error_code{};
}

std::vector<std::size_t> piece_sizes(InputReader& in, std::size_t count) {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t b = in.u8();
    // 0 gives 1 and 254 gives 255; an exhausted reader yields zeros, so one-byte pieces.
    sizes.push_back(b == 255 ? std::numeric_limits<std::size_t>::max() : std::size_t{b} + 1);
  }
  return sizes;
}

void run_to_end(std::function<asio::awaitable<void>()> task) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(io, task(), [&](std::exception_ptr e) {
    FUZZ_CHECK(e == nullptr);
    finished = true;
  });
  io.run();
  // Only the completion handler sets the flag, so run() returning is not enough.
  FUZZ_CHECK(finished);
}

}  // namespace zimbrel::fuzz
