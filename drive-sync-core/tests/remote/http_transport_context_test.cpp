// A request still waiting when the execution context of its coroutine goes away: the transfer is
// abandoned with the context, and nothing of it is ever handed to the freed context later.

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <functional>
#include <memory>
#include <thread>

#include "loopback_http_server.hpp"
#include "runtime/runtime.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

// Answers /body with a head and part of the body, /head with nothing; both then wait.
void stall(const ReceivedRequest& request, ServerConnection& c) {
  if (request.target == "/body") {
    c.write("HTTP/1.1 200 R\r\nContent-Length: 1048576\r\n\r\n" + std::string(1000, 'x'));
  }
  c.wait_until_client_closes();
}

// Reads the answer to the end, or waits for ever trying.
asio::awaitable<void> read_all(remote::HttpClient client, remote::HttpRequest request) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return;
  (void)co_await response->read_body_limited(1 << 20);
}

// Runs `task` on a context of the given kind until the server has the request, then destroys
// the context with the task still suspended in the transport.
void destroy_context_while_waiting(bool runtime, LoopbackHttpServer& server,
                                   asio::awaitable<void> task) {
  auto request_arrived = [&] { return server.requests().size() == 1; };
  if (runtime) {
    auto rt = std::make_unique<common::Runtime>();
    rt->spawn(std::move(task));
    ASSERT_TRUE(server.wait_until(request_arrived));
    rt.reset();
    return;
  }
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(*io, std::move(task), asio::detached);
  std::thread runner([&] { io->run(); });
  ASSERT_TRUE(server.wait_until(request_arrived));
  io->stop();
  runner.join();
  io.reset();
}

TEST(HttpTransportContext, DestroyingTheContextOfAWaitingRequestAbandonsIt) {
  struct Case {
    const char* name;
    bool runtime;
    const char* target;
  } cases[] = {
      {"io_context, waiting for the head", false, "/head"},
      {"io_context, waiting for the body", false, "/body"},
      {"runtime, waiting for the head", true, "/head"},
      {"runtime, waiting for the body", true, "/body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server(stall);
    const remote::HttpClient client = make_client();

    destroy_context_while_waiting(
        c.runtime, server,
        read_all(client, make_request(remote::HttpMethod::Get, server.url(c.target))));

    EXPECT_TRUE(server.wait_until([&] { return server.connections_closed_by_client() == 1; }));
  }
  // The same client still serves a context that lives.
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200, "alive")); });
  auto got = fetch_now(make_client(), make_request(remote::HttpMethod::Get, server.url("/")));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->body, "alive");
}

}  // namespace
}  // namespace zimbrel::core::test
