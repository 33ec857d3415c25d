// The awaiting side may go away as soon as its request has completed.

#include <gtest/gtest.h>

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
  const HttpClient client = make_client();
  for (int i = 0; i < 200; ++i) {
    common::Runtime runtime;
    auto got = runtime.block_on(fetch(client, make_request(HttpMethod::Get, server.url("/x"))));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_EQ(got->body, "ok");
  }
}

}  // namespace
}  // namespace zimbrel::core::test
