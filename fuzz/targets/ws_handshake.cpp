// The websocket upgrade's answer, read byte by byte from a stream and checked.
//   input: piece sizes (4 bytes), then the server's bytes
#include "remote/ws_handshake.hpp"

#include <algorithm>

#include "fake_ws_stream.hpp"
#include "fuzz_target.hpp"
#include "runtime/clock.hpp"
#include "runtime/random.hpp"

namespace {

namespace remote = zimbrel::core::remote;
using zimbrel::core::CoreError;

// The key is the same for every input, so the corpus can hold answers that accept it.
class FixedRandom final : public zimbrel::common::Random {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return true;
  }
};

bool free_of_line_breaks(std::string_view s) {
  return std::none_of(s.begin(), s.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

void check_failure(const zimbrel::core::Result<void>& got) {
  if (got) return;
  const auto kind = got.error().kind();
  FUZZ_CHECK(kind == CoreError::Kind::Network || kind == CoreError::Kind::Protocol);
  // The refusal quotes the server's status line; it must not write to the console.
  FUZZ_CHECK(free_of_line_breaks(got.error().text()));
}

}  // namespace

ZIMBREL_FUZZ_TARGET(ws_handshake) {
  zimbrel::fuzz::InputReader in(input);
  auto pieces = zimbrel::fuzz::piece_sizes(in, 4);
  const auto answer = in.rest();

  // The check alone, on the answer as text (the key of the fixed random source).
  check_failure(remote::check_upgrade_response(in.rest_text(), "AAECAwQFBgcICQoLDA0ODw=="));

  zimbrel::fuzz::FakeWsStream stream(answer, std::move(pieces), false);
  FixedRandom random;
  zimbrel::common::RealClock clock;
  zimbrel::fuzz::AllocationWatch watch;
  zimbrel::fuzz::run_to_end([&]() -> boost::asio::awaitable<void> {
    const auto got = co_await remote::ws_upgrade(stream, "h", {random, clock});
    check_failure(got);
  });
  // The answer's bytes, then their text with each bad byte as three.
  FUZZ_CHECK(watch.largest() <= 8 * remote::kWsMaxHandshakeResponse + 4096);
}
