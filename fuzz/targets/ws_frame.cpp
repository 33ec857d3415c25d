// The websocket frame reader over a stream that hands the server's bytes out in pieces.
//   input: flags (1 byte: bit 0 makes every write fail), piece sizes (4 bytes), the bytes
#include "remote/ws_frame.hpp"

#include "fake_ws_stream.hpp"
#include "fuzz_target.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"
#include "wire/json_write.hpp"

namespace {

namespace remote = zimbrel::core::remote;

class CountingRandom final : public zimbrel::common::Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = next_++;
    return true;
  }

 private:
  std::uint8_t next_ = 0;
};

}  // namespace

ZIMBREL_FUZZ_TARGET(ws_frame) {
  zimbrel::fuzz::InputReader in(input);
  const bool writes_fail = (in.u8() & 1) != 0;
  auto pieces = zimbrel::fuzz::piece_sizes(in, 4);
  zimbrel::fuzz::FakeWsStream stream(in.rest(), std::move(pieces), writes_fail);
  CountingRandom random;
  zimbrel::common::RealClock clock;
  remote::WsTextBuffer text;

  zimbrel::fuzz::AllocationWatch watch;
  zimbrel::fuzz::run_to_end([&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto message = co_await remote::read_message(stream, text, {random, clock});
      if (!message) {
        const auto kind = message.error().kind();
        FUZZ_CHECK(kind == zimbrel::core::CoreError::Kind::Network ||
                   kind == zimbrel::core::CoreError::Kind::Protocol);
        co_return;
      }
      FUZZ_CHECK(text.bytes.size() <= remote::kWsMaxMessage);
      if (message->kind == remote::WsMessage::Kind::Close) co_return;
      FUZZ_CHECK(message->text.size() <= remote::kWsMaxMessage);
      FUZZ_CHECK(zimbrel::core::wire::is_valid_utf8(message->text));
    }
  });
  // A message, and the buffer that gathers it growing once past half of it.
  FUZZ_CHECK(watch.largest() <= 2 * remote::kWsMaxMessage + 4096);
}
