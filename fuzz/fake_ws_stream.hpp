// A websocket byte stream over a fixed input, for the websocket targets: reads hand the input
// out in pieces of chosen sizes, then report the end of the stream; writes are counted, not
// kept, or all fail.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <vector>

#include "fuzz_target.hpp"
#include "remote/ws_stream.hpp"

namespace zimbrel::fuzz {

class FakeWsStream final : public core::remote::WsStream {
 public:
  // Piece i has size pieces[i % pieces.size()] (at least 1); no pieces: one piece.
  FakeWsStream(Input bytes, std::vector<std::size_t> pieces, bool writes_fail);

  boost::asio::awaitable<core::remote::WsIo> read_some(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<core::remote::WsIo> write_some(
      std::span<const std::uint8_t> from) override;
  boost::asio::awaitable<boost::system::error_code> shutdown() override;

  std::uint64_t written() const { return written_; }

 private:
  Input rest_;
  std::vector<std::size_t> pieces_;
  std::size_t next_piece_ = 0;
  bool writes_fail_;
  std::uint64_t written_ = 0;
};

// Piece sizes from the front of an input: each of the `count` bytes b gives b + 1 bytes, 255
// the whole rest at once.
std::vector<std::size_t> piece_sizes(InputReader& in, std::size_t count);

// Runs the coroutine to its end on a fresh io_context; an exception escaping it stops the
// process, since none may cross the reader's boundary.
void run_to_end(std::function<boost::asio::awaitable<void>()> task);

}  // namespace zimbrel::fuzz
