// The websocket frame codec against a loopback peer that writes exact bytes.

#include "remote/ws_frame.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "remote/asio_ws_stream.hpp"
#include "runtime/runtime.hpp"
#include "ws_test_support.hpp"

namespace zimbrel::core::test {

using namespace zimbrel::core::remote;
namespace {

using zimbrel::testing::FakeClock;
using zimbrel::testing::FakeRandom;

// One connection: the client's stream on the runtime and the peer's socket.
struct FrameLink {
  // Opens both ends of a fresh connection. The runtime is held by reference and must outlive the
  // link.
  explicit FrameLink(common::Runtime& runtime) : runtime(runtime) {
    auto [client, server] = loopback_pair(runtime.executor());
    stream = std::make_unique<TcpWsStream>(std::move(client));
    peer = std::move(server);
  }

  WsEntropy entropy() { return {random, clock}; }

  // Each read passes the same text buffer, so a message left unfinished, or text not cleared,
  // would carry over into the next read on this link.
  Result<WsMessage> read_now() { return runtime.block_on(read_message(*stream, text, entropy())); }
  // The write completes before the read begins, so server_bytes has to fit in the socket buffers.
  // Larger input needs a writer thread, as in the 16 MiB test.
  Result<WsMessage> read(std::string_view server_bytes) {
    EXPECT_TRUE(peer.write(server_bytes));
    return read_now();
  }

  // The frames the client wrote so far.
  std::vector<ClientFrame> client_frames() {
    // Decoding takes whole frames off the front of bytes; whatever is left over is a frame the
    // client did not finish.
    std::string bytes = peer.drain();
    auto frames = decode_client_frames(bytes);
    EXPECT_TRUE(bytes.empty()) << "a partial frame";
    return frames;
  }

  common::Runtime& runtime;
  FakeRandom random;
  FakeClock clock;
  std::unique_ptr<TcpWsStream> stream;
  PeerSocket peer;
  WsTextBuffer text;
};

class WsFrames : public ::testing::Test {
 protected:
  // Must stay above link_, whose initialiser uses the runtime to open its sockets. The order also
  // makes the link go first on destruction.
  common::Runtime runtime_;
  FrameLink link_{runtime_};
};

// Folds the three outcomes into one string, so that a single EXPECT_EQ covers success and prints
// the error text on failure.
std::string text_of(const Result<WsMessage>& m) {
  if (!m) return "error: " + m.error().text();
  if (m->kind == WsMessage::Kind::Text) return m->text;
  return "close";
}

TEST_F(WsFrames, BrokenFramesEndTheRead) {
  // One byte over the limit of 65,536. Buffered text counts as well: 65,500 bytes plus a ping of
  // 40 make 65,540, which is too large although each frame is small.
  const std::string big(65'537, 'x');
  // Rows with claimed_length announce a payload that is not sent. They must be refused from the
  // header alone, because the peer stays open and a reader waiting for the bytes would hang. With
  // "abc" buffered, a claimed length of 2^64 - 1 would wrap to 2 in a plain 64-bit sum and pass,
  // so the size check has to hold without overflow.
  struct Case {
    const char* what;
    std::string bytes;
    CoreError::Kind kind;
    const char* detail;
  } cases[] = {
      {"reserved bit", encode({.opcode = 1, .payload = "a", .reserved = 0x40}),
       CoreError::Kind::Protocol, "websocket: reserved bits set"},
      {"masked", encode({.opcode = 1, .payload = "a", .masked = true}), CoreError::Kind::Protocol,
       "websocket: server frames must not be masked"},
      {"opcode 3", encode({.opcode = 3, .payload = "a"}), CoreError::Kind::Protocol,
       "websocket: unexpected opcode"},
      {"opcode 11", encode({.opcode = 11, .payload = "a"}), CoreError::Kind::Protocol,
       "websocket: unexpected opcode"},
      {"continuation first", continuation_frame("a", true), CoreError::Kind::Protocol,
       "websocket: unexpected opcode"},
      {"text inside text", text_frame("a", false) + text_frame("b"), CoreError::Kind::Protocol,
       "websocket: unexpected opcode"},
      {"binary inside text", text_frame("a", false) + binary_frame("b", true),
       CoreError::Kind::Protocol, "websocket: unexpected opcode"},
      {"ping of 126 bytes", ping_frame(std::string(126, 'p')), CoreError::Kind::Protocol,
       "websocket: illegal control frame"},
      {"fragmented ping", encode({.opcode = 9, .payload = "p", .fin = false}),
       CoreError::Kind::Protocol, "websocket: illegal control frame"},
      {"text of 65,537 bytes", text_frame(big), CoreError::Kind::Protocol,
       "websocket: message too large"},
      // The buffered text counts for every later frame, control frames included.
      {"ping beyond the buffered text",
       text_frame(std::string(65'500, 'x'), false) + ping_frame(std::string(40, 'p')),
       CoreError::Kind::Protocol, "websocket: message too large"},
      {"64-bit length near the top",
       text_frame("abc", false) + encode({.opcode = 0, .claimed_length = ~0ull}),
       CoreError::Kind::Protocol, "websocket: message too large"},
      {"64-bit length 2^63", encode({.opcode = 1, .claimed_length = 1ull << 63}),
       CoreError::Kind::Protocol, "websocket: message too large"},
      {"not UTF-8", text_frame("ok \xc3"), CoreError::Kind::Protocol,
       "websocket: text frame is not UTF-8"},
      // Order of the checks: reserved bits, MASK, the size, then the control-frame limits.
      {"reserved bit and masked",
       encode({.opcode = 1, .payload = "a", .reserved = 0x10, .masked = true}),
       CoreError::Kind::Protocol, "websocket: reserved bits set"},
      {"reserved bit on a frame too large",
       encode({.opcode = 1, .reserved = 0x20, .claimed_length = 1ull << 40}),
       CoreError::Kind::Protocol, "websocket: reserved bits set"},
      {"masked frame too large", encode({.opcode = 1, .masked = true, .claimed_length = ~0ull}),
       CoreError::Kind::Protocol, "websocket: server frames must not be masked"},
      {"ping too large for any message", encode({.opcode = 9, .claimed_length = 70'000}),
       CoreError::Kind::Protocol, "websocket: message too large"},
      {"fragmented ping too large", encode({.opcode = 9, .fin = false, .claimed_length = 70'000}),
       CoreError::Kind::Protocol, "websocket: message too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new connection for each row: after a refusal, unread bytes may remain on the old one and
    // would be taken for the next frame.
    FrameLink fresh(runtime_);
    auto got = fresh.read(c.bytes);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().detail(), c.detail);
  }
}

TEST_F(WsFrames, StreamEndingInsideAFrameIsEarlyEof) {
  // The cuts fall after the first header byte, after two of the five payload bytes, and inside the
  // extended length that a 300-byte payload needs.
  for (std::string cut : {std::string("\x81"), text_frame("hello").substr(0, 4),
                          encode({.opcode = 1, .payload = std::string(300, 'a')}).substr(0, 3)}) {
    FrameLink fresh(runtime_);
    fresh.peer.write(cut);
    // The bytes already written still arrive before the end of the stream, so the reader gets
    // partway into the frame and then meets the end.
    fresh.peer.close();
    auto got = fresh.read_now();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
    EXPECT_EQ(got.error().detail(), "websocket: early eof");
  }
}

TEST_F(WsFrames, LargestMessageIsAcceptedWholeOrInPieces) {
  const std::string whole(65'536, 'w');
  // All three reads share one link. If the first message still counted in the buffer, the second,
  // also at the full 65,536 bytes, would be refused as too large.
  EXPECT_EQ(text_of(link_.read(text_frame(whole))), whole);
  EXPECT_EQ(text_of(link_.read(text_frame(whole.substr(0, 1000), false) +
                               continuation_frame(whole.substr(1000), true))),
            whole);
  // Frames may use a longer length form than needed.
  EXPECT_EQ(text_of(link_.read(encode({.opcode = 1, .payload = "ab", .length_form = 127}))), "ab");
}

// The first frame ends in C3, which is not valid UTF-8 by itself. Text can therefore be checked
// only once the message is complete; a check of each frame would refuse this one.
TEST_F(WsFrames, TextSplitInsideACharacterWithAPingBetweenItsFrames) {
  // "é" is C3 A9: its bytes arrive in different frames.
  auto got = link_.read(text_frame("caf\xc3", false) + ping_frame("keep") +
                        continuation_frame("\xa9 au", false) + continuation_frame(" lait", true));
  EXPECT_EQ(text_of(got), "caf\xc3\xa9 au lait");
  const auto frames = link_.client_frames();
  // The ping is answered while the text is still incomplete, with one final, masked pong that
  // repeats its payload.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "keep");
  EXPECT_TRUE(frames[0].fin);
  EXPECT_TRUE(frames[0].masked);
  // A finished message has to leave the buffer empty, or its bytes would be put in front of the
  // next text.
  EXPECT_TRUE(link_.text.bytes.empty());
  EXPECT_FALSE(link_.text.in_progress);
}

TEST_F(WsFrames, PongsAndBinaryMessagesAreSkipped) {
  // One read call passes over an unasked pong, a single binary frame and a binary message in three
  // fragments before it returns the text.
  auto got = link_.read(encode({.opcode = 10, .payload = "late"}) + binary_frame("\x00\x01", true) +
                        binary_frame("part", false) + continuation_frame("more", false) +
                        continuation_frame("end", true) + text_frame("after"));
  EXPECT_EQ(text_of(got), "after");
  // Skipped frames get no answer of any kind.
  EXPECT_TRUE(link_.client_frames().empty());
}

TEST_F(WsFrames, CloseIsAnsweredWithItsCode) {
  struct Case {
    std::string frame;
    // 1005 stands for a close without a usable code. It is reported to the caller but not sent:
    // the answer to such a close has an empty payload.
    std::uint16_t code;
    // The code in network byte order, without the peer's reason text: 4401 is 0x1131, so the
    // answer is 11 31 even when "token refused" came with it.
    std::string answer;
  } cases[] = {
      {close_frame(std::nullopt), 1005, ""},
      {encode({.opcode = 8, .payload = "\x0f"}), 1005, ""},  // one byte: no code
      {close_frame(4401, "token refused"), 4401, "\x11\x31"},
      {close_frame(4403), 4403, "\x11\x33"},
      {close_frame(1000), 1000, "\x03\xe8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    FrameLink fresh(runtime_);
    auto got = fresh.read(c.frame);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->kind, WsMessage::Kind::Close);
    EXPECT_EQ(got->close_code, c.code);
    const auto frames = fresh.client_frames();
    // A close is answered within the read that reports it, and just once.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, 8);
    EXPECT_EQ(frames[0].payload, c.answer);
  }
}

// A fragmented binary message may carry control frames between its fragments; they are
// handled as anywhere else and the skip goes on until the fragment with FIN.
TEST_F(WsFrames, PingInsideAFragmentedBinaryMessageIsAnsweredAndTheSkipGoesOn) {
  // The text must come back only after b4, the fragment with FIN. If the ping ended the skip, b3
  // would be read as a continuation with no message to continue and be refused.
  auto got = link_.read(binary_frame("b1", false) + continuation_frame("b2", false) +
                        ping_frame("inside") + continuation_frame("b3", false) +
                        continuation_frame("b4", true) + text_frame("next"));
  EXPECT_EQ(text_of(got), "next");
  const auto frames = link_.client_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 10);
  EXPECT_EQ(frames[0].payload, "inside");
}

TEST_F(WsFrames, CloseInsideAFragmentedBinaryMessageIsNotSwallowed) {
  // The read returns at the close although the binary message is unfinished; b2 stays behind in
  // the socket.
  auto got =
      link_.read(binary_frame("b1", false) + close_frame(4401) + continuation_frame("b2", true));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->kind, WsMessage::Kind::Close);
  EXPECT_EQ(got->close_code, 4401);
  const auto frames = link_.client_frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 8);
  EXPECT_EQ(frames[0].payload, "\x11\x31");
}

// Between the fragments of a message, data may come only as continuations. A new text or binary
// frame is refused here just as it is inside a fragmented text.
TEST_F(WsFrames, DataFrameInsideAFragmentedBinaryMessageIsRefused) {
  for (const auto& intruder : {text_frame("t"), binary_frame("b", true)}) {
    FrameLink fresh(runtime_);
    auto got = fresh.read(binary_frame("b1", false) + intruder);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().detail(), "websocket: unexpected opcode");
  }
}

TEST_F(WsFrames, SkippedFragmentsAreBoundedAt16MiBNotAt64KiB) {
  // Written from a thread: 16 MiB do not fit in the socket's buffers.
  const std::string fragment(16'777'216, 's');
  // The lambda uses fragment by reference, so the thread has to be joined before the test returns.
  std::thread writer([&] {
    // The continuation is exactly 16 MiB and follows the 5 bytes of "start", so the bound holds
    // for each frame and not for their sum. Its reserved bits are set too, and the skip accepts
    // them, unlike an ordinary frame.
    link_.peer.write(binary_frame("start", false) +
                     encode({.opcode = 0, .payload = fragment, .fin = true, .reserved = 0x70}) +
                     text_frame("after"));
  });
  auto got = link_.read_now();
  // Comes before any check, so that a failed one cannot leave the thread joinable.
  writer.join();
  EXPECT_EQ(text_of(got), "after");

  // One byte more is refused from the header alone, as no payload follows.
  auto over = link_.read(binary_frame("start", false) +
                         encode({.opcode = 0, .fin = true, .claimed_length = 16'777'217}));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().detail(), "websocket: message too large");
}

TEST_F(WsFrames, WrittenFramesAreFinalMaskedWithAFreshKeyAndUseTheShortestLength) {
  // The sizes sit on both sides of each change of length form: up to 125 the length is in the
  // header byte itself, up to 65,535 it takes 16 bits, and from 65,536 on 64 bits.
  for (std::size_t size : {0, 125, 126, 65'535, 65'536}) {
    const std::string payload(size, 'p');
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(payload.data());
    // The span points into payload, which lives until block_on has finished the write.
    auto sent = runtime_.block_on(write_frame(*link_.stream, link_.entropy(), WsOpcode::Text,
                                              std::span(bytes, payload.size())));
    ASSERT_TRUE(sent.has_value()) << sent.error().text();
  }
  std::vector<ClientFrame> frames;
  // The five frames, about 131 KB of payload, were all written before this first read and have
  // been waiting in the socket buffers.
  while (frames.size() < 5) {
    auto f = link_.peer.read_frame();
    ASSERT_TRUE(f.has_value());
    frames.push_back(std::move(*f));
  }
  // For short frames the form is the length itself, hence 0 and 125; 126 and 127 mark the 16-bit
  // and 64-bit forms.
  const int forms[] = {0, 125, 126, 126, 127};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].reserved, 0);
    EXPECT_EQ(frames[i].opcode, 1);
    EXPECT_TRUE(frames[i].masked);
    EXPECT_EQ(frames[i].length_form, forms[i]);
    EXPECT_EQ(frames[i].payload, std::string(frames[i].payload.size(), 'p'));
    // Each key is compared with the one before it, so the first frame has nothing to be compared
    // with. A key reused from frame to frame would fail here.
    if (i > 0) {
      EXPECT_NE(frames[i].key, frames[i - 1].key);
    }
  }
  EXPECT_EQ(frames[4].payload.size(), 65'536u);
}

TEST_F(WsFrames, MaskingKeyFallsBackToTheWallClock) {
  // With the random source failing, the write must still succeed, because a client frame may not
  // go out unmasked.
  link_.random.set_failing(true);
  link_.clock.set_wall_micros(0x0000'0001'2345'6789);
  const std::uint8_t payload[] = {'h', 'i'};
  ASSERT_TRUE(
      runtime_.block_on(write_frame(*link_.stream, link_.entropy(), WsOpcode::Pong, payload)));
  const auto frame = link_.peer.read_frame();
  ASSERT_TRUE(frame.has_value());
  // The key is the low 32 bits of the time in nanoseconds, lowest byte first. Here the product
  // ends in C71C6F28 in hex, so the key is 28 6F 1C C7.
  const std::uint64_t nanos = 0x0000'0001'2345'6789ull * 1000;
  const std::array<std::uint8_t, 4> expected = {std::uint8_t(nanos), std::uint8_t(nanos >> 8),
                                                std::uint8_t(nanos >> 16),
                                                std::uint8_t(nanos >> 24)};
  EXPECT_EQ(frame->key, expected);
  EXPECT_EQ(frame->payload, "hi");
}

TEST_F(WsFrames, FailedPingAnswerIsTheError) {
  // Closes just the client's sending side: the ping can still arrive, but its pong cannot be
  // written. The read has to return that write error instead of waiting for the next message.
  link_.stream->stream().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
  auto got = link_.read(ping_frame("p"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  EXPECT_TRUE(got.error().detail().starts_with("websocket: ")) << got.error().detail();
}

}  // namespace
}  // namespace zimbrel::core::test
