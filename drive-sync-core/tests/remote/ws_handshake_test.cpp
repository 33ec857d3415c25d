// The upgrade request and the checks of its answer.

#include "remote/ws_handshake.hpp"

#include <gtest/gtest.h>

#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "remote/asio_ws_stream.hpp"
#include "remote/ws_connect.hpp"
#include "runtime/runtime.hpp"
#include "ws_test_support.hpp"

namespace zimbrel::core::test {

using namespace zimbrel::core::remote;
namespace {

using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;

// The span views the caller's characters without copying them, so it must be used while they live.
// The table below passes string literals, which outlive the loop.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(WsHandshakeForms, Base64KnownAnswers) {
  // Lengths 0 to 6 meet each padding form: one byte left over gives "==", two give "=", none gives
  // no padding. The last row reaches the top of the alphabet: ff fe fd splits into the six-bit
  // values 63, 63, 59 and 61, hence "//79".
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(bytes_of(in)), out) << in;
}

TEST(WsHandshakeForms, AcceptValueOfTheStandardsExample) {
  // The key goes into the hash as its base64 text, not as the 16 bytes it decodes to.
  // UpgradeAnswerChecks uses the same pair.
  EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsHandshakeForms, HostHeaderAndBrackets) {
  // The port is left out only when it is the default of the scheme: 443 with true, 80 with false.
  // The two crossed rows, 443 with false and 80 with true, keep theirs.
  EXPECT_EQ(ws_host_header("[::1]", 8443, true), "[::1]:8443");
  EXPECT_EQ(ws_host_header("Drive.Example", 443, true), "Drive.Example");
  EXPECT_EQ(ws_host_header("localhost", 80, false), "localhost");
  EXPECT_EQ(ws_host_header("localhost", 443, false), "localhost:443");
  EXPECT_EQ(ws_host_header("drive.example", 80, true), "drive.example:80");

  EXPECT_EQ(strip_brackets("[::1]"), "::1");
  // Outer brackets go whatever their number or direction, while those inside the text stay.
  EXPECT_EQ(strip_brackets("[[::1]]"), "::1");
  EXPECT_EQ(strip_brackets("]x["), "x");
  EXPECT_EQ(strip_brackets("a[b]c"), "a[b]c");
  EXPECT_EQ(strip_brackets("[]"), "");
}

TEST(WsHandshakeForms, TlsServerNames) {
  // Rows in pairs mark the limits: a label of 63 bytes passes and one of 64 does not. In the
  // 254-byte row the dots at 63, 127 and 191 leave labels of 63, 63, 63, 58 and 3, so only the
  // total length can refuse it. A bracketed address fails too, so brackets have to be stripped
  // before this check.
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},
      {"drive.example.com", true},
      {"drive.example.com.", true},
      {"under_score.example", true},
      {"x1-2.example", true},
      {"127.0.0.1", true},
      {"::1", true},
      {"", false},
      {"-a.example", false},
      {"a-.example", false},
      {"a..example", false},
      {".example", false},
      {"example..", false},
      {"1.2.3", false},  // neither an address nor a name
      {std::string(64, 'a') + ".example", false},
      {std::string(63, 'a') + ".example", true},
      {std::string(250, 'a').replace(63, 1, ".").replace(127, 1, ".").replace(191, 1, ".") + ".abc",
       false},  // 254 bytes
      {"[::1]", false},
      {"a b", false},
  };
  for (const auto& [host, valid] : cases) EXPECT_EQ(is_valid_tls_server_name(host), valid) << host;
}

TEST(WsHandshakeForms, UpgradeAnswerChecks) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  const std::string accept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
  // The accepted rows allow any reason phrase, any case in the header name, blanks around the
  // value (even U+00A0 and U+3000) and a wrong header beside a right one. A blank before the colon
  // spoils the name. In the 403 row a lone CR or LF does not end the status line, and the two
  // bytes c2 85 become one replacement character. The 500 row gives its length, 19, because a
  // plain literal would stop at the zero byte.
  struct Case {
    std::string head;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n", nullptr},
      {"HTTP/1.1 101 Fine By Me\r\nsec-websocket-accept:   " + accept + " \t\r\n\r\n", nullptr},
      {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: wrong\r\nSEC-WEBSOCKET-ACCEPT: " + accept +
           "\r\n\r\n",
       nullptr},
      {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept:\u00a0" + accept + "\u3000\r\n\r\n", nullptr},
      {"HTTP/1.1 101 OK\r\nSec-WebSocket-Accept : " + accept + "\r\n\r\n",
       "websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\nX-Sec-WebSocket-Accept: " + accept + "\r\n\r\n",
       "websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 101 OK\r\n\r\n", "websocket handshake: bad Sec-WebSocket-Accept"},
      {"HTTP/1.1 401 Unauthorized\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n",
       "websocket upgrade refused: HTTP/1.1 401 Unauthorized"},
      {"HTTP/1.1  101 OK\r\n\r\n", "websocket upgrade refused: HTTP/1.1  101 OK"},
      {"HTTP/1.1 1010\r\n\r\n", "websocket upgrade refused: HTTP/1.1 1010"},
      // The status line reaches the console: a server must not write to it through the line.
      {"HTTP/1.1 403 a\rb\x1b[2Jc\x7f\xc2\x85\nd\r\n\r\n",
       "websocket upgrade refused: HTTP/1.1 403 a\uFFFDb\uFFFD[2Jc\uFFFD\uFFFD\uFFFDd"},
      {std::string("HTTP/1.1 500\0 x\r\n\r\n", 19),
       "websocket upgrade refused: HTTP/1.1 500\uFFFD x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto got = check_upgrade_response(c.head, key);
    if (c.error == nullptr) {
      // The macro evaluates the streamed message only on failure, so error() is not called on an
      // accepted answer.
      EXPECT_TRUE(got.has_value()) << got.error().text();
    } else {
      // ASSERT leaves the test here, because error() may not be read from a result that holds a
      // value.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().detail(), c.error);
    }
  }
}

// Runs ws_upgrade over a real loopback connection from a single thread. That works because the
// kernel buffers both directions: the answer is written before the client starts, and the request
// waits in the socket until the test reads it.
class WsUpgrade : public ::testing::Test {
 protected:
  WsUpgrade() {
    auto [client, peer] = loopback_pair(runtime_.executor());
    stream_ = std::make_unique<TcpWsStream>(std::move(client));
    peer_ = std::move(peer);
    // The key's 16 bytes: two scripted values, little-endian.
    random_.script({0x0706050403020100, 0x0f0e0d0c0b0a0908});
  }

  // The answer must be written first, since block_on holds this thread until the upgrade has
  // ended.
  Result<void> upgrade(std::string_view response) {
    EXPECT_TRUE(peer_.write(response));
    return runtime_.block_on(ws_upgrade(*stream_, "drive.example:8443", {random_, clock_}));
  }

  // An accepting answer of exactly `size` bytes for the scripted key.
  static std::string answer_of_size(std::size_t size) {
    std::string head =
        "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + websocket_accept(kKey) +
        "\r\nX-Pad: ";
    // The 4 keeps room for the closing blank line. The text before the padding is 93 bytes, so a
    // size of 200 takes 103 fill characters; a size below 97 would wrap the unsigned subtraction.
    head.append(size - head.size() - 4, 'p');
    head += "\r\n\r\n";
    EXPECT_EQ(head.size(), size);
    return head;
  }

  // Base64 of the bytes 0 to 15, which is what the two scripted values give when written low byte
  // first.
  static constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";

  // Declared before the stream so that it is destroyed after it: the stream's socket runs on this
  // runtime's executor.
  common::Runtime runtime_;
  FakeRandom random_;
  FakeClock clock_;
  std::unique_ptr<TcpWsStream> stream_;
  PeerSocket peer_;
};

TEST_F(WsUpgrade, SendsExactlySixLinesAndLeavesTheFirstFrameInTheStream) {
  // The frame follows the answer without a gap, so one read can deliver both. Whatever the upgrade
  // reads past the blank line has to stay available to read_message.
  auto done = upgrade(answer_of_size(200) + text_frame("first"));
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(peer_.read_head(),
            "GET /api/v1/events HTTP/1.1\r\n"
            "Host: drive.example:8443\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: AAECAwQFBgcICQoLDA0ODw==\r\n"
            "Sec-WebSocket-Version: 13\r\n"
            "\r\n");
  WsTextBuffer text;
  auto first = runtime_.block_on(read_message(*stream_, text, {random_, clock_}));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->kind, WsMessage::Kind::Text);
  EXPECT_EQ(first->text, "first");
}

TEST_F(WsUpgrade, AnswerMayEndExactlyAt8192Bytes) {
  EXPECT_TRUE(upgrade(answer_of_size(8192)).has_value());
}

TEST_F(WsUpgrade, AnswerNeedingMoreThan8192BytesIsRefused) {
  // One padding byte more than the test above, in an otherwise acceptable answer, so only the size
  // can cause the refusal.
  auto got = upgrade(answer_of_size(8193));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(got.error().detail(), "websocket handshake response too large");
}

TEST_F(WsUpgrade, StreamEndingInsideTheAnswerIsANetworkError) {
  peer_.write("HTTP/1.1 101 Switching Protocols\r\n");
  peer_.close();
  auto got = runtime_.block_on(ws_upgrade(*stream_, "h", {random_, clock_}));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  // Only the prefix is fixed: the client sends its request to a socket already closed, so it may
  // see either an end of stream or a reset.
  EXPECT_TRUE(got.error().detail().starts_with("websocket: ")) << got.error().detail();
}

TEST_F(WsUpgrade, RefusalCarriesTheStatusLineAsText) {
  // The byte ff cannot occur in UTF-8, so it comes back as one replacement character.
  auto got = upgrade("HTTP/1.1 403 Go\xff Away\r\n\r\n");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().detail(), "websocket upgrade refused: HTTP/1.1 403 Go\uFFFD Away");
}

TEST_F(WsUpgrade, KeyFallsBackToTheWallClock) {
  random_.set_failing(true);
  clock_.set_wall_micros(1'700'000'000'123'456);
  // Widened before the multiplication, and 128 bits wide so that the shifts for all 16 key bytes,
  // up to 120, are defined. This time fits in 64 bits, so the upper eight bytes of the key are
  // zero.
  const unsigned __int128 nanos = static_cast<unsigned __int128>(1'700'000'000'123'456) * 1000;
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(nanos >> (8 * i));
  const std::string key_text = base64_encode(key);
  // The answer is written before the request exists, so the test has to work out the same key on
  // its own.
  peer_.write("HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + websocket_accept(key_text) +
              "\r\n\r\n");
  auto got = runtime_.block_on(ws_upgrade(*stream_, "h", {random_, clock_}));
  EXPECT_TRUE(got.has_value()) << got.error().text();
  EXPECT_NE(peer_.read_head().find("Sec-WebSocket-Key: " + key_text + "\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zimbrel::core::test
