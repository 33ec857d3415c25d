// What goes on the wire for a request, and what comes back in a response head.

#include <gtest/gtest.h>

#include "loopback_http_server.hpp"
#include "transport_test_support.hpp"

namespace zimbrel::core::test {
namespace {

TEST(HttpTransportRequest, SendsMethodHeadersAndBodyExactly) {
  struct Case {
    remote::HttpMethod method;
    // nullopt leaves the request's body untouched, while an empty string sets a body of no bytes.
    std::optional<std::string> body;
    std::string method_text;
    std::optional<std::string> content_length;  // nullopt: no such field
  };
  // The length is passed because the literal holds a NUL, at which construction from a plain C
  // string would stop after "a". Its 7 bytes give the "7" expected below.
  const std::string binary("a\0b\r\n\xff\x01", 7);
  const std::string large = pattern_bytes(2 * 1024 * 1024);  // where libcurl would add Expect
  // GET and DELETE without a body must send no Content-Length at all, whereas POST without one
  // must send "0", just as PATCH does with an empty string. A DELETE that has a body announces it
  // like the others.
  const Case cases[] = {
      {remote::HttpMethod::Get, std::nullopt, "GET", std::nullopt},
      {remote::HttpMethod::Delete, std::nullopt, "DELETE", std::nullopt},
      {remote::HttpMethod::Post, std::string(R"({"k":1})"), "POST", "7"},
      {remote::HttpMethod::Put, binary, "PUT", "7"},
      {remote::HttpMethod::Patch, std::string(), "PATCH", "0"},
      {remote::HttpMethod::Post, std::nullopt, "POST", "0"},
      {remote::HttpMethod::Post, large, "POST", std::to_string(large.size())},
      {remote::HttpMethod::Delete, std::string("x"), "DELETE", "1"},
  };
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200, "ok")); });
  const remote::HttpClient client = make_client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method_text + " with body of " +
                 (tc.body ? std::to_string(tc.body->size()) : std::string("none")));
    // The escaped query has to arrive as written, neither decoded to a blank nor escaped again to
    // %2520.
    auto request = make_request(tc.method, server.url("/api/v1/x?a=%20b"));
    request.headers.add("X-Trace", "one two");
    request.headers.add("Content-Type", "application/json");
    if (tc.body) request.body = *tc.body;
    // The server's list grows over all cases, so the size before shows that this case added
    // exactly one request.
    const auto before = server.requests().size();

    auto got = fetch_now(client, std::move(request));

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "ok");
    // Kept in a local because req below refers into it.
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& req = seen.back();
    // The match runs up to the line end, so it fixes method, target and version together.
    EXPECT_TRUE(req.head.starts_with(tc.method_text + " /api/v1/x?a=%20b HTTP/1.1\r\n"))
        << req.head;
    EXPECT_TRUE(req.has_line("Host: 127.0.0.1:" + std::to_string(server.port())));
    EXPECT_TRUE(req.has_line("User-Agent: zimbrel-test/1"));
    EXPECT_TRUE(req.has_line("X-Trace: one two"));
    EXPECT_TRUE(req.has_line("Content-Type: application/json"));
    EXPECT_LT(req.head.find("X-Trace:"), req.head.find("Content-Type:"));  // caller's order
    EXPECT_EQ(req.header("Expect"), std::nullopt);
    EXPECT_EQ(req.header("Transfer-Encoding"), std::nullopt);
    // Compares optionals: nullopt matches only an absent field, and "0" only one that was sent.
    EXPECT_EQ(req.header("Content-Length"), tc.content_length);
    EXPECT_EQ(req.body, tc.body.value_or(""));
  }
}

TEST(HttpTransportRequest, SendsAHeaderWithAnEmptyValue) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200)); });
  auto request = make_request(remote::HttpMethod::Get, server.url("/chunks/ab"));
  // libcurl reads a header line with nothing after the colon as an order to leave that header out,
  // so an empty value needs its special form to be sent.
  request.headers.add("x-chunk-grant", "");
  // Tab is the one control character that a field value may contain; others are refused in the
  // test below.
  request.headers.add("x-tab", "a\tb");

  auto got = fetch_now(make_client(), std::move(request));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto req = server.requests().at(0);
  // An absent field would be nullopt and not equal to "", so this proves that the header was sent.
  EXPECT_EQ(req.header("x-chunk-grant"), "");
  EXPECT_EQ(req.header("x-tab"), "a\tb");
}

TEST(HttpTransportRequest, ContentLengthAlwaysFollowsTheBody) {
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(204)); });
  auto request = make_request(remote::HttpMethod::Put, server.url("/chunks/ab"));
  // Longer than any port, which the Host line holds.
  request.headers.add("Content-Length", "9999999");
  request.body = std::string("abc");

  auto got = fetch_now(make_client(), std::move(request));

  ASSERT_TRUE(got.has_value()) << got.error().text();
  const auto req = server.requests().at(0);
  EXPECT_TRUE(req.has_line("Content-Length: 3"));
  // Searches the whole head, so the caller's number is also found if it was sent as a second line
  // beside the right one.
  EXPECT_EQ(req.head.find("9999999"), std::string::npos);
  EXPECT_EQ(req.body, "abc");
}

TEST(HttpTransportRequest, RefusesHeadersThatAreNotValidBeforeConnecting) {
  struct Case {
    std::string name;
    std::string value;
  };
  // The first five cases are bad by their value: line breaks, NUL and other control characters.
  // The last three have a good value and a bad name: a blank, a colon, or nothing at all.
  const Case cases[] = {
      {"X-A", "a\r\nInjected: 1"},
      {"X-A", "a\nb"},
      {"X-A", std::string("a\0b", 3)},
      {"X-A", "a\x7f"},
      {"X-A", "\x1f"},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  LoopbackHttpServer server(
      [](const ReceivedRequest&, ServerConnection& c) { c.write(http_response(200)); });
  const remote::HttpClient client = make_client();
  for (const auto& tc : cases) {
    SCOPED_TRACE("header '" + tc.name + "'");
    auto request = make_request(remote::HttpMethod::Get, server.url("/"));
    // Adding the header reports nothing; the refusal comes as the error of the fetch.
    request.headers.add(tc.name, tc.value);

    auto got = fetch_now(client, std::move(request));

    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), CoreError::Kind::Network);
    // The value may be a credential: it must not show in the error.
    if (tc.value.size() > 2) {
      // Shorter values are left out because a lone "v" may well occur in the wording of an error.
      // "a\nb", with 3 characters, is checked.
      EXPECT_EQ(got.error().text().find(tc.value), std::string::npos);
    }
  }
  // Counted over all eight cases: the refusal comes before a connection is opened, not merely
  // before the head is sent.
  EXPECT_EQ(server.accepted_connections(), 0);
}

TEST(HttpTransportRequest, RefusesAUserAgentThatIsNotAHeaderValue) {
  // The line break would put a header of its own into the requests. It is refused when the client
  // is created, so no client with such an agent exists.
  auto client = remote::HttpClient::create({.user_agent = "agent\r\nX-Evil: 1"});

  ASSERT_FALSE(client.has_value());
  EXPECT_EQ(client.error().kind(), CoreError::Kind::Network);
}

TEST(HttpTransportResponse, GivesStatusHeadersAndBodyOfEveryStatus) {
  struct Case {
    int status;
    std::string body;
  };
  const Case cases[] = {
      {200, "{}"},   {201, "made"},    {204, ""}, {206, "part"},     {301, "moved"},
      {400, "<h1>"}, {404, "missing"}, {429, ""}, {500, "internal"}, {503, ""},
  };
  // The handler reads these two by reference, so they may change only between requests, while no
  // answer is being written.
  int next_status = 0;
  std::string next_body;
  LoopbackHttpServer server([&](const ReceivedRequest&, ServerConnection& c) {
    // The fields probe the parsing: blanks around a value, and one name twice in different case.
    // The .invalid domain never resolves, so following the Location of the 301 would fail the
    // request.
    c.write(http_response(next_status, next_body,
                          {{"Retry-After", " 30 "},
                           {"X-Multi", "first"},
                           {"x-multi", "second"},
                           {"Location", "https://elsewhere.invalid/"}}));
  });
  const remote::HttpClient client = make_client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    next_status = tc.status;
    next_body = tc.body;

    auto got = fetch_now(client, make_request(remote::HttpMethod::Get, server.url("/s")));

    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->status, tc.status);
    EXPECT_EQ(got->body, tc.body);
    // find returns null for an absent name, hence the ASSERT before the value is dereferenced.
    ASSERT_NE(got->headers.find("retry-after"), nullptr);
    // The blanks around "30" are not part of the value.
    EXPECT_EQ(*got->headers.find("retry-after"), "30");
    ASSERT_NE(got->headers.find("X-MULTI"), nullptr);
    // Lookup ignores case, and of two fields with the same name the first one is given.
    EXPECT_EQ(*got->headers.find("X-MULTI"), "first");
    EXPECT_EQ(got->headers.find("X-Absent"), nullptr);
  }
  // A redirect is an answer like any other: it is not followed.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(HttpTransportResponse, ReportsTheAnnouncedLength) {
  LoopbackHttpServer server([](const ReceivedRequest& req, ServerConnection& c) {
    if (req.target == "/sized") {
      c.write(http_response(200, "12345"));
    } else {
      // A complete body of 5 bytes, but the head does not say how long it is.
      c.write("HTTP/1.1 200 R\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n0\r\n\r\n");
    }
  });
  const remote::HttpClient client = make_client();

  // Calls send directly and never reads a body: the length has to be known from the head alone.
  auto task = [&]()
      -> asio::awaitable<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> {
    auto sized = co_await client.send(make_request(remote::HttpMethod::Get, server.url("/sized")));
    auto chunked =
        co_await client.send(make_request(remote::HttpMethod::Get, server.url("/chunked")));
    // A failed request yields 0, which equals neither the expected 5 nor nullopt, so it cannot
    // pass for a right answer.
    co_return std::pair{sized ? sized->content_length() : 0,
                        chunked ? chunked->content_length() : 0};
  };
  auto [sized, chunked] = run_task(task());

  EXPECT_EQ(sized, 5u);
  EXPECT_EQ(chunked, std::nullopt);
}

}  // namespace
}  // namespace zimbrel::core::test
