// Cancelling a request with its coroutine, and abandoning an answer, free the transfer and
// its connection at any point.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "loopback_http_server.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// Sends a head announcing 1 MiB and 64 KiB of it, then stalls until the client goes away.
void stall_mid_body(const ReceivedRequest&, ServerConnection& c) {
  c.write("HTTP/1.1 200 R\r\nContent-Length: 1048576\r\n\r\n" + std::string(64 * 1024, 'x'));
  c.wait_until_client_closes();
}

// Runs `task` on a strand with a cancellation slot. The `cancel` it is given posts the
// cancellation to the same strand, so it lands while the task is suspended in its next wait
// (Asio throws from a co_await that begins after a cancellation). `watch`, when given, runs
// on a thread of its own with the same `cancel`.
Result<std::string> run_cancellable(
    const std::function<asio::awaitable<Result<std::string>>(std::function<void()> cancel)>& task,
    int threads = 1, const std::function<void(std::function<void()> cancel)>& watch = {}) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  asio::cancellation_signal signal;
  std::optional<Result<std::string>> outcome;
  auto cancel = [&] {
    asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  };
  asio::co_spawn(
      strand, task(cancel),
      asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<std::string> r) {
        if (e) std::rethrow_exception(e);
        outcome.emplace(std::move(r));
      }));
  std::vector<std::thread> extra;
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  if (watch) extra.emplace_back([&] { watch(cancel); });
  io.run();
  for (auto& t : extra) t.join();
  return std::move(*outcome);
}

TEST(HttpTransportCancel, CancellingMidBodyEndsTheReadAndClosesTheConnection) {
  LoopbackHttpServer server(stall_mid_body);
  const remote::HttpClient client = make_client();

  for (int threads : {1, 2}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const int closed_before = server.connections_closed_by_client();
    auto got = run_cancellable(
        [&](std::function<void()> cancel) -> asio::awaitable<Result<std::string>> {
          auto response =
              co_await client.send(make_request(remote::HttpMethod::Get, server.url("/")));
          if (!response) co_return fail(response.error());
          auto first = co_await response->read_some();
          if (!first) co_return fail(first.error());
          cancel();  // runs once the read below is suspended on the stalled body
          co_return co_await response->read_body_limited(1 << 20);
        },
        threads);

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Cancelled);
    EXPECT_TRUE(server.wait_until(
        [&] { return server.connections_closed_by_client() == closed_before + 1; }));
  }
}

TEST(HttpTransportCancel, CancellingWhileWaitingForTheHeadClosesTheConnection) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.wait_until_client_closes(); });
  const remote::HttpClient client = make_client();

  auto got = run_cancellable(
      [&](std::function<void()>) -> asio::awaitable<Result<std::string>> {
        auto response =
            co_await client.send(make_request(remote::HttpMethod::Post, server.url("/")));
        if (!response) co_return fail(response.error());
        co_return std::string("answered");
      },
      1,
      // The cancellation is sent once the server holds the request.
      [&](std::function<void()> cancel) {
        server.wait_until([&] { return server.requests().size() == 1; });
        cancel();
      });

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Cancelled);
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportCancel, LosingBranchOfASelectIsCancelled) {
  // As the engine's run loop waits: the request races another wait, which wins.
  LoopbackHttpServer server(stall_mid_body);
  const remote::HttpClient client = make_client();

  auto task = [&]() -> asio::awaitable<Result<std::string>> {
    asio::experimental::channel<void(boost::system::error_code)> other(
        co_await asio::this_coro::executor, 1);
    auto request = [&]() -> asio::awaitable<Result<std::string>> {
      auto response = co_await client.send(make_request(remote::HttpMethod::Get, server.url("/")));
      if (!response) co_return fail(response.error());
      auto first = co_await response->read_some();
      other.try_send(boost::system::error_code());  // the other branch wins now
      co_return co_await response->read_body_limited(1 << 20);
    };
    auto winner = co_await (request() || other.async_receive(asio::use_awaitable));
    if (winner.index() == 0) co_return std::get<0>(std::move(winner));
    co_return std::string("other branch");
  };
  auto got = run_task(task());

  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "other branch");
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportCancel, DroppingAnUnreadAnswerClosesItsConnection) {
  LoopbackHttpServer server(stall_mid_body);
  const remote::HttpClient client = make_client();

  auto task = [&]() -> asio::awaitable<std::uint16_t> {
    auto response = co_await client.send(make_request(remote::HttpMethod::Get, server.url("/")));
    co_return response ? response->status() : 0;
  };

  EXPECT_EQ(run_task(task()), 200);
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportCancel, ClientServesNewRequestsAfterACancellation) {
  LoopbackHttpServer server([](const ReceivedRequest& req, ServerConnection& c) {
    if (req.target == "/stall") {
      stall_mid_body(req, c);
    } else {
      c.write(http_response(200, "fine"));
    }
  });
  const remote::HttpClient client = make_client();
  auto cancelled =
      run_cancellable([&](std::function<void()> cancel) -> asio::awaitable<Result<std::string>> {
        auto response =
            co_await client.send(make_request(remote::HttpMethod::Get, server.url("/stall")));
        if (!response) co_return fail(response.error());
        cancel();
        co_return co_await response->read_body_limited(1 << 20);
      });
  ASSERT_FALSE(cancelled.has_value());

  auto got = fetch_now(client, make_request(remote::HttpMethod::Get, server.url("/next")));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->body, "fine");
}

// The same many times with two threads on the context: the answer's head arrives on the
// transport's thread while the cancelled coroutine ends and its context goes away, in every
// order. Under the sanitizers a late touch of the freed context fails it.
TEST(HttpTransportCancel, RepeatedCancellationsOnTwoThreadsLeaveTheClientServing) {
  constexpr int kRounds = 300;
  LoopbackHttpServer server([](const ReceivedRequest& req, ServerConnection& c) {
    if (req.target == "/stall") {
      stall_mid_body(req, c);
    } else {
      c.write(http_response(200, "fine"));
    }
  });
  const remote::HttpClient client = make_client();
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto cancelled = run_cancellable(
        [&](std::function<void()> cancel) -> asio::awaitable<Result<std::string>> {
          auto response =
              co_await client.send(make_request(remote::HttpMethod::Get, server.url("/stall")));
          if (!response) co_return fail(response.error());
          cancel();
          co_return co_await response->read_body_limited(1 << 20);
        },
        2);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind(), CoreError::Kind::Cancelled);

    auto got =
        run_task(fetch(client, make_request(remote::HttpMethod::Get, server.url("/next"))), 2);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->body, "fine");
  }
}

}  // namespace
}  // namespace zimbrel::core::test
