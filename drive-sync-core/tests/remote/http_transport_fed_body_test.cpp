// Fed upload bodies: a coroutine produces the bytes while the transport sends them.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "loopback_http_server.hpp"
#include "remote/body_feed.hpp"
#include "runtime/wait_list.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

// Counts feeder frames still alive.
struct Alive {
  explicit Alive(std::atomic<int>& n) : n_(n) { ++n_; }
  ~Alive() { --n_; }
  std::atomic<int>& n_;
};

remote::HttpRequest fed_put(const LoopbackHttpServer& server, std::uint64_t length,
                            remote::BodyFeeder feeder) {
  auto request = make_request(remote::HttpMethod::Put, server.url("/chunks/fed"));
  request.headers.add("Content-Type", "application/octet-stream");
  request.body = remote::FedBody{.length = length, .feeder = std::move(feeder)};
  return request;
}

TEST(HttpTransportFedBody, SendsEveryByteInOrderWhileTheFeederWaitsBetweenPieces) {
  const std::string data = pattern_bytes(2 * 1024 * 1024 + 5);
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  int runs = 0;
  auto feeder = [&](remote::BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
    ++runs;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::size_t at = 0, n = 0; at < data.size(); at += n) {
      n = std::min<std::size_t>(data.size() - at, 7000 + at % 3001);
      if (at % 5 == 0) {
        // The transport finds nothing queued meanwhile and pauses.
        timer.expires_after(std::chrono::milliseconds(1));
        co_await timer.async_wait(asio::use_awaitable);
      }
      if (!co_await feed.push(run, data.substr(at, n))) break;
    }
    co_return Result<void>();
  };

  auto got = fetch_now(make_client(), fed_put(server, data.size(), feeder));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 204);
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Content-Length"), std::to_string(data.size()));
  EXPECT_EQ(req.header("Expect"), std::nullopt);
  EXPECT_TRUE(req.body == data);
  EXPECT_EQ(runs, 1);
}

// Once the whole body is fed, the feeding side waits for a resend until the answer's head
// cancels it: every fed request ends that way, so it must cost no exception. The answer waits
// for the last push to return: a push cancelled while it waits for room still throws.
TEST(HttpTransportFedBody, AnAnsweredRequestEndsItsFeederWithoutAnException) {
  std::atomic<bool> pushed{false};
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    EXPECT_TRUE(server.wait_until([&] { return pushed.load(); })) << "the push never returned";
    c.write(http_response(204));
  });
  auto feeder = [&](remote::BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
    (void)co_await feed.push(run, "0123456789");
    pushed = true;
    server.notify();
    co_return Result<void>();
  };
  const std::uint64_t thrown = common::detail::cancellations_thrown();

  auto got = fetch_now(make_client(), fed_put(server, 10, feeder));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->status, 204);
  EXPECT_EQ(server.requests().at(0).body, "0123456789");
  EXPECT_EQ(common::detail::cancellations_thrown() - thrown, 0u);
}

// A fed request goes to the loop with its first bytes or its feeder's failure, whichever
// comes first; an empty body has none to wait for.
TEST(HttpTransportFedBody, ARequestStartsWithItsFirstBytesOrItsFeedersFailure) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  const remote::HttpClient client = make_client();
  const struct {
    const char* name;
    std::uint64_t length;
    bool fails;  // before its first push
  } cases[] = {{"an empty body", 0, false}, {"a failure before the first piece", 5, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.requests().size();
    auto feeder = [&](remote::BodyFeed&, std::uint64_t) -> asio::awaitable<Result<void>> {
      if (c.fails) co_return fail(CoreError::file_changed());
      co_return Result<void>();
    };

    auto got = fetch_now(client, fed_put(server, c.length, feeder));

    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind(), CoreError::Kind::FileChanged);
      EXPECT_EQ(server.requests().size(), before) << "no request was complete";
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(got->status, 204);
      ASSERT_EQ(server.requests().size(), before + 1);
      EXPECT_EQ(server.requests().back().body, "");
    }
  }
}

TEST(HttpTransportFedBody, AFeedersErrorEndsTheRequestWithThatError) {
  const CoreError errors[] = {CoreError::cancelled(), CoreError::file_changed(),
                              CoreError::io_errno(EIO)};
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  const remote::HttpClient client = make_client();
  for (const CoreError& error : errors) {
    SCOPED_TRACE(error.text());
    auto feeder = [&](remote::BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
      // A part of the body first, so that the failure comes in the middle of it.
      (void)co_await feed.push(run, std::string(300 * 1024, 'x'));
      co_return fail(error);
    };

    auto got = fetch_now(client, fed_put(server, 1024 * 1024, feeder));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), error.kind());
    EXPECT_EQ(got.error().text(), error.text());
  }
  EXPECT_TRUE(server.requests().empty()) << "no request was complete";
}

TEST(HttpTransportFedBody, CancellingTheRequestEndsTheFeederBeforeItReturns) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  std::atomic<int> alive{0};
  asio::io_context io;
  asio::cancellation_signal cancel;
  auto feeder = [&](remote::BodyFeed& feed, std::uint64_t run) -> asio::awaitable<Result<void>> {
    Alive guard(alive);
    (void)co_await feed.push(run, "half of it");
    asio::post(io, [&] { cancel.emit(asio::cancellation_type::terminal); });
    // Never pushes the rest.
    (void)co_await feed.wait_run_after(run);
    co_return Result<void>();
  };
  std::optional<Result<remote::HttpResponse>> got;
  const remote::HttpClient client = make_client();
  auto sending = [&]() -> asio::awaitable<void> {
    auto answer = co_await client.send(fed_put(server, 100, feeder));
    EXPECT_EQ(alive, 0) << "the feeder ended first";
    got.emplace(std::move(answer));
  };
  asio::co_spawn(io, sending(), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.run();

  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind(), CoreError::Kind::Cancelled);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace zimbrel::core::test
