// Connections: failures to connect, the per-client cache, its limits, concurrency.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <mutex>

#include "loopback_http_server.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

void answer_ok(const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200, "ok")); }

TEST(HttpTransportConnection, RefusedConnectionIsANetworkError) {
  // The number is kept in a variable because it is needed twice: in the URL, and to find in the
  // error text where the connection was tried.
  const std::uint16_t port = closed_loopback_port();

  auto got = fetch_now(make_client(), make_request(remote::HttpMethod::Get,
                                                   "http://127.0.0.1:" + std::to_string(port)));

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
  // libcurl's own account of it, naming where it tried.
  EXPECT_NE(got.error().detail().find(std::to_string(port)), std::string::npos)
      << got.error().detail();
}

TEST(HttpTransportConnection, AbortedAnswerIsANetworkError) {
  LoopbackHttpServer server([](const ReceivedRequest& req, ServerConnection& c) {
    // The three targets break off at different stages: inside a header line, inside a chunk, and
    // inside a body of known length.
    if (req.target == "/head") {
      c.write("HTTP/1.1 200 R\r\nContent-Le");  // cut inside the head
    } else if (req.target == "/chunked") {
      // The chunk announces 5 bytes and carries 3, and the closing zero chunk never comes.
      c.write("HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabc");
    } else {
      // 100 bytes are announced and 9 are sent, so only the missing count tells this body from a
      // complete one.
      c.write("HTTP/1.1 200 R\r\nContent-Length: 100\r\n\r\nonly this");
    }
    // The connection has to end here: a client still connected would go on waiting for the missing
    // bytes.
    c.close_after();
  });
  const remote::HttpClient client = make_client();
  for (const char* path : {"/head", "/body", "/chunked"}) {
    SCOPED_TRACE(path);

    auto got = fetch_now(client, make_request(remote::HttpMethod::Get, server.url(path)));

    // Two of the paths deliver a complete head with status 200 first, so a good status must not
    // count as success until the body is whole.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
    EXPECT_FALSE(got.error().detail().empty());
  }
}

TEST(HttpTransportConnection, ClientReusesItsConnectionAndCopiesShareIt) {
  LoopbackHttpServer server(answer_ok);
  const remote::HttpClient client = make_client();
  const remote::HttpClient copy = client;

  // The requests run one after another, so one idle connection is enough for all three. The third
  // goes through the copy, which was made before any connection existed.
  for (const remote::HttpClient* c : {&client, &client, &copy}) {
    auto got = fetch_now(*c, make_request(remote::HttpMethod::Get, server.url("/")));
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }

  EXPECT_EQ(server.accepted_connections(), 1);
}

TEST(HttpTransportConnection, ClientsDoNotShareConnections) {
  LoopbackHttpServer server(answer_ok);
  const remote::HttpClient first = make_client();
  const remote::HttpClient second = make_client();

  // Each client comes round twice: 4 requests over 2 connections. A count of 4 would mean no
  // reuse, a count of 1 a shared cache.
  for (const remote::HttpClient* c : {&first, &second, &first, &second}) {
    auto got = fetch_now(*c, make_request(remote::HttpMethod::Get, server.url("/")));
    ASSERT_TRUE(got.has_value()) << got.error().text();
  }

  EXPECT_EQ(server.accepted_connections(), 2);
}

TEST(HttpTransportConnection, DroppingTheLastCopyClosesItsConnections) {
  LoopbackHttpServer server(answer_ok);
  // The optionals let the test end the life of each copy at a chosen point.
  std::optional<remote::HttpClient> client = make_client();
  std::optional<remote::HttpClient> copy = *client;
  ASSERT_TRUE(
      fetch_now(*client, make_request(remote::HttpMethod::Get, server.url("/"))).has_value());

  client.reset();
  // The copy still holds the cache: its connection stays and is reused.
  ASSERT_TRUE(fetch_now(*copy, make_request(remote::HttpMethod::Get, server.url("/"))).has_value());
  EXPECT_EQ(server.accepted_connections(), 1);
  // Checked while one copy is left, so that the close awaited below can only come from the last
  // reset.
  EXPECT_EQ(server.connections_closed_by_client(), 0);
  copy.reset();

  // The server may notice the close only after reset has returned, so the count is waited for, not
  // read once.
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
}

TEST(HttpTransportConnection, KeepsAtMostFourConnectionsAfterUse) {
  // Six requests held by the server until all six have arrived force six connections.
  constexpr int kRequests = 6;
  // Guards arrived, which the handlers of six connections change and read at the same time.
  std::mutex mu;
  int arrived = 0;
  // The handler needs the server that it is itself passed to, so it reaches it through a pointer
  // filled in after construction.
  LoopbackHttpServer* server_ptr = nullptr;
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    {
      std::lock_guard lock(mu);
      ++arrived;
    }
    // Wakes the handlers already waiting so that they look at arrived again. The lock is released
    // first, since their predicate takes the same mutex.
    server_ptr->notify();
    server_ptr->wait_until([&] {
      std::lock_guard lock(mu);
      return arrived >= kRequests;
    });
    c.write(http_response(200, "ok"));
  });
  // Must come before the first request, because the handler dereferences the pointer.
  server_ptr = &server;
  std::optional<remote::HttpClient> client = make_client();

  auto all = [&]() -> asio::awaitable<int> {
    using namespace boost::asio::experimental::awaitable_operators;
    // A failed fetch becomes 0 instead of an exception, so it lowers the sum and does not cancel
    // its siblings. The lambda is a named local because its coroutines use its captures until they
    // end.
    auto one = [&]() -> asio::awaitable<int> {
      auto got = co_await fetch(*client, make_request(remote::HttpMethod::Get, server.url("/")));
      co_return got.has_value() ? 1 : 0;
    };
    // The && operator starts all six together and waits for all of them. Awaiting them in turn
    // would hang: the first answer is held back until the sixth request has arrived.
    auto [a, b, c, d, e, f] = co_await (one() && one() && one() && one() && one() && one());
    co_return a + b + c + d + e + f;
  };
  ASSERT_EQ(run_task(all()), kRequests);
  ASSERT_EQ(server.accepted_connections(), kRequests);

  // Two of the six are closed as their requests end; four stay and are reused.
  EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 2; }));
  ASSERT_TRUE(
      fetch_now(*client, make_request(remote::HttpMethod::Get, server.url("/"))).has_value());
  // The seventh request found a kept connection, so the count is still six.
  EXPECT_EQ(server.accepted_connections(), kRequests);
  EXPECT_EQ(server.connections_closed_by_client(), 2);

  client.reset();
  // The count includes the two closed earlier: 2 + 4 = 6.
  EXPECT_TRUE(
      server.wait_until([&] { return server.connections_closed_by_client() == kRequests; }));
}

TEST(HttpTransportConnection, ConcurrentRequestsFromTwoThreadsGetTheirOwnAnswers) {
  constexpr int kRequests = 40;
  LoopbackHttpServer server([](const ReceivedRequest& req, ServerConnection& c) {
    // Target and body are echoed, so an answer delivered to the wrong request, or mixed with
    // another, cannot match.
    c.write(http_response(200, req.target + "|" + req.body));
  });
  const remote::HttpClient client = make_client();
  std::mutex mu;
  int matched = 0;
  asio::io_context io;

  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value because the loop has ended by the time the coroutines run; everything
    // else captured outlives both calls of run.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto request =
              make_request(remote::HttpMethod::Post, server.url("/r" + std::to_string(i)));
          request.body = std::to_string(i) + pattern_bytes(1000 * i + 1);
          // Built before the request is moved into fetch. For i = 3 it is "/r3|3" followed by the
          // pattern.
          const std::string expected =
              "/r" + std::to_string(i) + "|" + std::get<std::string>(request.body);
          auto got = co_await fetch(client, std::move(request), 1 << 26);
          if (got && got->body == expected) {
            std::lock_guard lock(mu);
            ++matched;
          }
        },
        asio::detached);
  }
  // Two threads run one context, so a coroutine may resume on either of them, and both use the
  // same client.
  std::thread second([&] { io.run(); });
  io.run();
  second.join();

  // Read without the lock, as the second thread has been joined by now.
  EXPECT_EQ(matched, kRequests);
}

TEST(HttpTransportConnection, IgnoresProxiesOfTheEnvironment) {
  LoopbackHttpServer server(answer_ok);
  // Nothing listens on this port, so a client that obeyed one of the variables would fail to
  // connect.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_loopback_port());
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(name, proxy.c_str(), 1);
  }
  // An exemption list covering the loopback address would let the test pass without proving
  // anything.
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  auto got = fetch_now(make_client(), make_request(remote::HttpMethod::Get, server.url("/")));

  // Cleared before the assertions: a failing ASSERT leaves the test at once, and the variables
  // would stay set for later tests in the process.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(name);
  }
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(server.requests().at(0).target, "/");  // not the absolute form a proxy gets
}

}  // namespace
}  // namespace zimbrel::core::test
