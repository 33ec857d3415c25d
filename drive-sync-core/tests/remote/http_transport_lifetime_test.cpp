// The awaiting side may go away as soon as its request has completed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "loopback_http_server.hpp"
#include "runtime/runtime.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

// block_on returns the moment the request's coroutine is done, and the runtime ends with it,
// while the transfer thread may still be returning from handing the answer over.
TEST(HttpTransportLifetime, ARuntimeMayEndAsSoonAsItsRequestIsDone) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200, "ok")); });
  const remote::HttpClient client = make_client();
  for (int i = 0; i < 200; ++i) {
    common::Runtime runtime;
    auto got =
        runtime.block_on(fetch(client, make_request(remote::HttpMethod::Get, server.url("/x"))));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->body, "ok");
  }
}

asio::awaitable<void> fetch_until_stopped(remote::HttpClient client, std::string url,
                                          std::shared_ptr<std::atomic<int>> fetched) {
  for (;;) {
    auto got = co_await fetch(client, make_request(remote::HttpMethod::Get, url));
    if (!got) co_return;
    ++*fetched;
  }
}

// A daemon ending while answers arrive: the runtime is destroyed at random moments while its
// task keeps fetching, so the transfer thread hands answers over as the runtime goes.
TEST(HttpTransportLifetime, RuntimeEndingWhileAnswersArrive) {
  constexpr int kRounds = 200;
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200, "ok")); });
  const remote::HttpClient client = make_client();
  auto fetched = std::make_shared<std::atomic<int>>(0);
  std::mt19937 rng(4242);
  for (int round = 0; round < kRounds; ++round) {
    common::Runtime runtime;
    runtime.spawn(fetch_until_stopped(client, server.url("/x"), fetched));
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2'001));
  }
  EXPECT_GT(fetched->load(), 0);
  auto got = fetch_now(client, make_request(remote::HttpMethod::Get, server.url("/after")));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->body, "ok");
}

}  // namespace
}  // namespace zimbrel::core::test
