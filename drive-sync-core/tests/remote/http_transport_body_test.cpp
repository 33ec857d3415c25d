// Request and response bodies: the read cap, streamed uploads and streamed downloads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "loopback_http_server.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

// Wraps `body` in a chunked answer, which announces no total length, so a client learns the size
// only by reading. An empty body gives just the closing zero chunk.
std::string chunked(std::string_view body) {
  std::string out = "HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Uneven pieces, so the cap is crossed inside one.
  for (std::size_t at = 0; at < body.size();) {
    // The size depends on the position: 1000 bytes at 0, then 1000 + 223 = 1223 at 1000, then 1669
    // at 2223. The last piece is cut to what remains.
    const std::size_t n = std::min<std::size_t>(body.size() - at, 1000 + at % 777);
    char size[32];
    // Chunk sizes are written in hex, so 1000 bytes are sent as `3e8`.
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out + "0\r\n\r\n";
}

TEST(HttpTransportBody, ReadLimitedAcceptsExactlyTheCap) {
  struct Case {
    std::size_t size;
    std::size_t cap;
    bool announced;
    bool ok;
  };
  constexpr std::size_t kCap = 100'000;
  // The cap is inclusive: 100,000 bytes pass and 100,001 fail, whether or not the length is
  // announced. A cap of 0 still accepts an empty body.
  const Case cases[] = {
      {kCap, kCap, true, true},
      {kCap + 1, kCap, true, false},
      {kCap, kCap, false, true},
      {kCap + 1, kCap, false, false},
      {0, 0, true, true},
      {1, 0, false, false},
      {3 * kCap, kCap, false, false},
  };
  // The handler captures these two by reference and answers from them, so each round must set them
  // before it sends its request.
  std::size_t size = 0;
  bool announced = true;
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    const std::string body = pattern_bytes(size);
    c.write(announced ? http_response(200, body) : chunked(body));
  });
  const remote::HttpClient client = make_client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(::testing::Message() << tc.size << " bytes, cap " << tc.cap
                                      << (tc.announced ? ", announced" : ", chunked"));
    size = tc.size;
    announced = tc.announced;

    auto got = fetch_now(client, make_request(remote::HttpMethod::Get, server.url("/b")), tc.cap);

    if (tc.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->body, pattern_bytes(tc.size));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), CoreError::Kind::Protocol);
      // The same error is expected whether the length was announced or the excess only showed
      // while reading.
      EXPECT_EQ(got.error().detail(), "response body too large");
    }
  }
}

TEST(HttpTransportBody, AnnouncedLengthOverTheCapFailsWithoutWaitingForTheBody) {
  // The server announces 32 MiB + 1 and sends nothing: only a refusal from the head alone
  // can end this request.
  LoopbackHttpServer server([](const ReceivedRequest&, ServerConnection& c) {
    c.write("HTTP/1.1 200 R\r\nContent-Length: 33554433\r\n\r\n");
    c.wait_until_client_closes();
  });

  auto got = fetch_now(make_client(), make_request(remote::HttpMethod::Get, server.url("/huge")),
                       33554432);

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Protocol);
  EXPECT_EQ(got.error().detail(), "response body too large");
  // The server may notice the close a little after the client has its result, so this waits for
  // the count instead of reading it once.
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportBody, StreamedUploadSendsEveryPieceWithItsLengthAndNoExpect) {
  const std::string data = pattern_bytes(3 * 1024 * 1024 + 17);
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  // The body callbacks below capture these by reference, so they must outlive the request.
  std::size_t offset = 0;
  int reads = 0;
  auto request = make_request(remote::HttpMethod::Put, server.url("/chunks/abc"));
  // Only the type is set by hand. The Content-Length checked below has to come from the stream's
  // `length`.
  request.headers.add("Content-Type", "application/octet-stream");
  request.body = remote::StreamBody{
      .length = data.size(),
      .read = [&](std::span<char> out) -> Result<std::size_t> {
        // Small uneven pieces, never more than asked.
        const std::size_t n = std::min({out.size(), data.size() - offset, 1000 + offset % 333});
        std::memcpy(out.data(), data.data() + offset, n);
        offset += n;
        ++reads;
        return n;
      },
      .rewind = [&]() -> Result<void> {
        // The offset is the source's whole position, so resetting it is enough to send the body
        // again from its first byte.
        offset = 0;
        return {};
      }};

  auto got = fetch_now(make_client(), std::move(request));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 204);
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.head.starts_with("PUT /chunks/abc HTTP/1.1\r\n"));
  EXPECT_EQ(req.header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(req.header("Content-Type"), "application/octet-stream");
  // A client that sends `Expect: 100-continue` may hold the body back for an interim answer, which
  // this handler does not write.
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  EXPECT_EQ(req.body, data);
  // A piece is at most 1000 + 332 = 1332 bytes, so 3,145,745 bytes take at least 2362 reads. The
  // bound shows that the body was pulled piece by piece.
  EXPECT_GT(reads, 1000);
}

TEST(HttpTransportBody, UploadSourceThatFailsOrEndsEarlyEndsTheRequest) {
  struct Case {
    const char* name;
    bool fail;  // else: the source ends early
    CoreError::Kind kind;
  };
  const Case cases[] = {
      {"source error", true, CoreError::Kind::Io},
      {"short source", false, CoreError::Kind::InvalidInput},
  };
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  const remote::HttpClient client = make_client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A quarter of the announced 1 MiB, so the source stops with the body partly read.
    constexpr std::size_t kGiven = 256 * 1024;
    std::size_t offset = 0;
    auto request = make_request(remote::HttpMethod::Put, server.url("/chunks/x"));
    request.body = remote::StreamBody{.length = 1024 * 1024,
                                      .read = [&](std::span<char> out) -> Result<std::size_t> {
                                        // `n` below is capped at what is left, so the offset stops
                                        // exactly at kGiven and the next read takes this branch.
                                        if (offset >= kGiven) {
                                          if (tc.fail) return fail(CoreError::io_errno(EIO));
                                          // A count of 0 means the end of the source, here 768 KiB
                                          // short of the announced length. That is reported as
                                          // InvalidInput, since no I/O call failed.
                                          return 0;
                                        }
                                        const std::size_t n = std::min(out.size(), kGiven - offset);
                                        std::memset(out.data(), 'x', n);
                                        offset += n;
                                        return n;
                                      }};

    auto got = fetch_now(client, std::move(request));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), tc.kind) << got.error().text();
  }
  // The server never saw a whole request.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTransportBody, StreamedDownloadDeliversEveryByteInOrder) {
  const std::string data = pattern_bytes(5 * 1024 * 1024 + 3);
  bool announced = true;
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    c.write(announced ? http_response(200, data) : chunked(data));
  });
  const remote::HttpClient client = make_client();
  for (bool with_length : {true, false}) {
    SCOPED_TRACE(with_length ? "Content-Length" : "chunked");
    // Set before the request goes out, because the handler picks the framing from it.
    announced = with_length;
    std::string received;
    int pieces = 0;

    auto task = [&]() -> asio::awaitable<Result<std::uint64_t>> {
      auto response = co_await client.send(make_request(remote::HttpMethod::Get, server.url("/c")));
      if (!response) co_return fail(response.error());
      co_return co_await response->read_body_to([&](std::string_view piece) -> Result<void> {
        received.append(piece);
        ++pieces;
        return {};
      });
    };
    auto total = run_task(task());

    ASSERT_TRUE(total.has_value()) << total.error().text();
    EXPECT_EQ(*total, data.size());
    EXPECT_EQ(received.size(), data.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of data.
    EXPECT_TRUE(received == data);
    // One single piece would mean that the body was gathered whole before the sink saw it.
    EXPECT_GT(pieces, 1);
  }
}

// The transport wakes the reader once per round of received bytes: each part must still reach
// it while the server holds back the next until the client has taken it.
TEST(HttpTransportBody, EachPartReachesTheReaderWhileTheNextIsHeldBack) {
  // Counts what the client has taken: 1 after the head, 2 after "abc". It is atomic because the
  // handler reads it while the coroutine changes it.
  std::atomic<int> taken{0};
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    c.write("HTTP/1.1 200 R\r\nContent-Length: 6\r\n\r\n");
    EXPECT_TRUE(server.wait_until([&] { return taken.load() == 1; })) << "the head alone";
    c.write("abc");
    EXPECT_TRUE(server.wait_until([&] { return taken.load() == 2; })) << "the first part";
    c.write("def");
  });
  std::vector<std::string> parts;

  auto task = [&]() -> asio::awaitable<Result<void>> {
    auto response =
        co_await make_client().send(make_request(remote::HttpMethod::Get, server.url("/")));
    if (!response) co_return fail(response.error());
    // The count goes up before the notification, so the woken handler finds its condition true.
    ++taken;
    server.notify();
    for (;;) {
      auto piece = co_await response->read_some();
      if (!piece) co_return fail(piece.error());
      // An empty piece marks the end of the body.
      if (piece->empty()) co_return Result<void>{};
      parts.push_back(*piece);
      // Only the first part needs a signal, as the handler waits for nothing after it has written
      // "def".
      if (parts.size() == 1) {
        ++taken;
        server.notify();
      }
    }
  };
  auto got = run_task(task());

  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The parts cannot arrive merged, since "def" is written only after "abc" was taken.
  EXPECT_EQ(parts, (std::vector<std::string>{"abc", "def"}));
}

TEST(HttpTransportBody, SinkErrorEndsTheDownload) {
  LoopbackHttpServer server([](const ReceivedRequest&, ServerConnection& c) {
    // Only 100,000 of the 10,000,000 announced bytes are sent, so the download cannot complete and
    // has to end through the sink's error.
    c.write("HTTP/1.1 200 R\r\nContent-Length: 10000000\r\n\r\n" + std::string(100'000, 'x'));
    c.wait_until_client_closes();
  });

  auto task = [&]() -> asio::awaitable<Result<std::uint64_t>> {
    auto response =
        co_await make_client().send(make_request(remote::HttpMethod::Get, server.url("/")));
    if (!response) co_return fail(response.error());
    // Fails on the first piece, as a full disk would. The error must come back to the caller with
    // its Io kind.
    co_return co_await response->read_body_to(
        [](std::string_view) -> Result<void> { return fail(CoreError::io_errno(ENOSPC)); });
  };
  auto got = run_task(task());

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Io);
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportBody, ReaderThatFallsBehindHoldsBackTheServerAndLosesNothing) {
  // Much more than the client's buffer and both sockets' buffers together.
  const std::string data = pattern_bytes(64 * 1024 * 1024);
  std::atomic<bool> blocked{false};
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    const std::string head =
        "HTTP/1.1 200 R\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    c.write(head);
    const std::size_t sent = c.write_until_blocked(data);
    // Stays false if the whole body went out without blocking, and the wait in the task below
    // would then fail its check.
    blocked = sent < data.size();
    server.notify();
    // Resumes at the first unsent byte, so nothing is skipped or sent twice. This write can finish
    // only as the reader drains the body.
    c.write(std::string_view(data).substr(sent));
  });
  std::string received;
  std::size_t largest_piece = 0;

  auto task = [&]() -> asio::awaitable<Result<void>> {
    auto response =
        co_await make_client().send(make_request(remote::HttpMethod::Get, server.url("/")));
    if (!response) co_return fail(response.error());
    // Read nothing until the server can no longer write.
    EXPECT_TRUE(server.wait_until([&] { return blocked.load(); }));
    received.reserve(data.size());
    for (;;) {
      auto piece = co_await response->read_some();
      if (!piece) co_return fail(piece.error());
      if (piece->empty()) co_return Result<void>{};
      largest_piece = std::max(largest_piece, piece->size());
      received += *piece;
    }
  };
  auto got = run_task(task());

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  // The client stopped taking bytes at its buffer limit instead of holding everything.
  EXPECT_LE(largest_piece, std::size_t{1 << 20} + 256 * 1024);
}

}  // namespace
}  // namespace zimbrel::core::test
