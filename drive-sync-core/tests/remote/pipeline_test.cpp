// The request pipeline against a scripted loopback server: attempts, gates, caps, headers.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "pipeline_fixture.hpp"
#include "remote/request.hpp"

namespace zimbrel::core::remote::test {
namespace {

using namespace std::chrono_literals;

// Smallest answer type request_json can decode: json_fields ties the JSON field "pong" to the
// string member, so an answer such as {"pong":5} fails as a Protocol error of the wrong type.
struct Pong {
  std::string pong;
  static constexpr std::string_view kJsonName = "Pong";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("pong", self.pong);
  }
};

// Dereferenced unchecked during static initialization, so the literal must stay a valid UUID. The
// header checks below compare against this same text.
const Uuid kPipelineKey = *Uuid::parse("0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b");

// Leaving out `key` sends kPipelineKey; a test that wants no idempotency key must pass
// std::nullopt. The client is held by reference, so it must outlive the returned coroutine: the
// tests keep their shared_ptr until the task has ended.
boost::asio::awaitable<Result<Pong>> ping(const RemoteClient& client,
                                          std::optional<Uuid> key = kPipelineKey) {
  return request_json<Pong>(client, HttpMethod::Post, "/ping?x=1", std::string(R"({"n":1})"), key);
}

Answer pong() { return reply(200, R"({"pong":"yes"})"); }

TEST_F(PipelineTest, SendsTheRequestWithItsHeadersAndDecodesTheAnswer) {
  auto client = make_client();
  script({pong()});

  auto got = run(*client, ping(*client));

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->pong, "yes");
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The caller passes only "/ping?x=1"; the client puts /api/v1 in front and keeps the query.
  EXPECT_EQ(reqs[0].target, "/api/v1/ping?x=1");
  EXPECT_EQ(reqs[0].body, R"({"n":1})");
  EXPECT_TRUE(reqs[0].has_line("Content-Type: application/json"));
  EXPECT_TRUE(reqs[0].has_line("idempotency-key: 0190a0b1-c2d3-7e4f-8a5b-6c7d8e9f0a1b"));
  EXPECT_TRUE(reqs[0].has_line("Authorization: Bearer secret-token"));
  EXPECT_TRUE(reqs[0].has_line("User-Agent: zimbrel-sync-core/0.1.1"));
  // A new client's gate is open, so the first attempt goes out without a clock step.
  EXPECT_TRUE(waits_.empty());
}

TEST_F(PipelineTest, ClientWithoutTokenSendsNoAuthorization) {
  auto client = make_client(std::nullopt);
  script({pong(), reply(204)});

  // The explicit std::nullopt matters: with the default key the idempotency-key check below would
  // fail.
  ASSERT_TRUE(run(*client, ping(*client, std::nullopt)));
  ASSERT_TRUE(run(*client, send_authorized(*client, HttpMethod::Delete, "/auth/device")));

  for (const auto& r : requests()) {
    EXPECT_FALSE(r.header("Authorization").has_value()) << r.head;
    EXPECT_FALSE(r.header("idempotency-key").has_value()) << r.head;
  }
}

TEST_F(PipelineTest, TokenWithIllegalCharactersFailsBeforeSending) {
  // The length 9 keeps the NUL inside the string (3 + 1 + 5 bytes). Built from the bare literal,
  // the token would end at "bad", which has no illegal character.
  for (const std::string& token : {std::string("bad\ntoken"), std::string("bad\x7Ftoken"),
                                   std::string("bad\0token", 9), std::string("bad\x1Ftoken")}) {
    SCOPED_TRACE(::testing::PrintToString(token));
    auto client = make_client(token);
    // A deadline 1 s in the past lets the call through the gate at once, while the count of 2
    // makes a change visible: a refused token must neither reset it, as an answer would, nor raise
    // it, as a failed attempt would.
    client->api_gate().TEST_set_state({.until = clock_->now() - 1s, .failures = 2});

    auto got = run(*client, ping(*client));

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(got.error().text(), "invalid input: device token contains illegal characters");
    EXPECT_EQ(client->api_gate().state().failures, 2u);
  }
  // Checked after all four tokens, since the server collects the requests of every client in this
  // test.
  EXPECT_TRUE(requests().empty());

  // A tab is allowed.
  auto client = make_client("with\ttab");
  script({pong()});
  ASSERT_TRUE(run(*client, ping(*client)));
  EXPECT_TRUE(requests()[0].has_line("Authorization: Bearer with\ttab"));
}

TEST_F(PipelineTest, TransientFailuresAreRetriedWithTheSameKeyAndBody) {
  struct Case {
    const char* name;
    Answer failure;
  };
  // Either the status or the code is enough to make an answer retryable: 500 is retried despite
  // NOT_FOUND, and 400 is retried because of UNAVAILABLE. In the last case only 3 of 100 announced
  // body bytes arrive, but the 503 in the head already decides.
  const Case cases[] = {
      {"503 without body", reply(503)},
      {"500 with a final code", error_reply(500, "NOT_FOUND", "odd")},
      {"502 html", reply(502, "<html>bad gateway</html>")},
      {"429 rate limited", error_reply(429, "RATE_LIMITED", "slow")},
      {"400 unavailable", error_reply(400, "UNAVAILABLE", "busy")},
      {"409 internal", error_reply(409, "INTERNAL", "oops")},
      {"404 chunk unavailable", error_reply(404, "CHUNK_UNAVAILABLE", "later")},
      {"dropped connection", drop()},
      {"error head cut", cut_body(503, 100, 3)},
  };
  // The server's request list grows over all cases, so `seen` marks where the current case begins;
  // each case adds two requests, the failure and its retry.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    script({c.failure, pong()});
    // A draw of 0 makes the backoff jitter zero, so the retry is due immediately.
    random_->script({0});

    auto got = run(*client, ping(*client));

    ASSERT_TRUE(got) << got.error().text();
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), seen + 2);
    // Both attempts must carry the same key and the full body: a new key on the retry would make
    // it look like a different operation to the server.
    for (std::size_t i = seen; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].header("idempotency-key"), kPipelineKey.to_string());
      EXPECT_EQ(reqs[i].body, R"({"n":1})");
    }
    seen = reqs.size();
    // The success opened the gate again.
    EXPECT_EQ(client->api_gate().state().failures, 0u);
    EXPECT_FALSE(client->api_gate().state().until.has_value());
  }
}

TEST_F(PipelineTest, ThreeTransientFailuresEndTheCallWithTheLastAndLeaveTheGateClosed) {
  auto client = make_client();
  script({error_reply(503, "UNAVAILABLE", "one"), error_reply(503, "UNAVAILABLE", "two"),
          error_reply(503, "UNAVAILABLE", "three")});
  // Draws are in nanoseconds and become the delays unchanged here, because each lies within the
  // ceiling of its failure. The third one is drawn too, although this call makes no further
  // attempt.
  random_->script({500'000'000, 1'000'000'000, 1'500'000'000});

  auto got = run(*client, ping(*client));

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "server: UNAVAILABLE: three");
  EXPECT_EQ(requests().size(), 3u);
  // Jitter of 0.5 s, then 1 s (ceiling 2 s); the third failure is recorded as well.
  EXPECT_EQ(waits_, (std::vector<Nanos>{500ms, 1s}));
  EXPECT_EQ(client->api_gate().state().failures, 3u);
  ASSERT_TRUE(client->api_gate().state().until.has_value());
  // The call returned without sitting out the third delay, so the clock has not moved since that
  // failure and the whole 1.5 s is still ahead.
  EXPECT_EQ(*client->api_gate().state().until - clock_->now(), 1500ms);

  // So the next call of the family waits first, and its success reopens the gate.
  script({pong()});
  ASSERT_TRUE(run(*client, ping(*client)));
  EXPECT_EQ(waits_.back(), 1500ms);
  EXPECT_EQ(client->api_gate().state().failures, 0u);
}

TEST_F(PipelineTest, FinalFailuresAreNotRetriedAndServerErrorsReopenTheGate) {
  struct Case {
    const char* name;
    Answer answer;
    std::string text;
  };
  // Codes are matched by case: "internal" is read as UNKNOWN, though its message is kept, and with
  // status 409 that is final. The upper-case INTERNAL with the same status is retried in the test
  // of transient failures.
  const Case cases[] = {
      {"404", error_reply(404, "NOT_FOUND", "no such node"), "server: NOT_FOUND: no such node"},
      {"400 with an HTML page", reply(400, "<html>bad</html>"),
       "server: UNKNOWN: HTTP 400 without a JSON error body"},
      {"401", error_reply(401, "UNAUTHORIZED", "who"), "server: UNAUTHORIZED: who"},
      {"400 validation", error_reply(400, "VALIDATION_ERROR", "bad"),
       "server: VALIDATION_ERROR: bad"},
      {"409 lower-case code", error_reply(409, "internal", "x"), "server: UNKNOWN: x"},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    // The gate starts with 4 failures and an expired deadline, so the call is not held up and the
    // reset to 0 can be seen; on a new gate the checks below would pass without any reset.
    client->api_gate().TEST_set_state({.until = clock_->now() - 1s, .failures = 4});
    script({c.answer});

    auto got = run(*client, ping(*client));

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(requests().size(), ++seen);
    EXPECT_EQ(client->api_gate().state().failures, 0u);
    EXPECT_FALSE(client->api_gate().state().until.has_value());
  }
}

// The 503 counts one failure at the gate; the 404 on the second attempt must both stop the
// retries, with one attempt left, and clear that count.
TEST_F(PipelineTest, FinalErrorAfterATransientOneEndsTheCall) {
  auto client = make_client();
  script({reply(503), error_reply(404, "NOT_FOUND", "gone")});
  random_->script({0});

  auto got = run(*client, ping(*client));

  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().server_code(), ErrorCode::NotFound);
  EXPECT_EQ(got.error().server_error()->status, 404);
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(client->api_gate().state().failures, 0u);
  EXPECT_FALSE(client->api_gate().state().until.has_value());
}

TEST_F(PipelineTest, RetryAfterHoldsTheNextAttemptBack) {
  auto client = make_client();
  script({error_reply(429, "RATE_LIMITED", "slow", {{"Retry-After", "30"}}), pong()});
  // With zero jitter the 30 s wait can come only from the Retry-After field.
  random_->script({0});

  const auto start = clock_->now();
  auto got = run(*client, ping(*client));

  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(waits_, std::vector<Nanos>{30s});
  EXPECT_EQ(clock_->now() - start, 30s);
}

// A final refusal that asks for a delay must not hold back the connection's later calls; a
// retried one waits for the first Retry-After of its answer, whatever the field's case.
TEST_F(PipelineTest, RetryAfterCountsOnlyForTransientFailuresAndOnlyItsFirstField) {
  auto client = make_client();
  client->api_gate().TEST_set_state({.until = clock_->now() - 1s, .failures = 2});
  script({error_reply(403, "FORBIDDEN", "no", {{"Retry-After", "600"}})});

  auto refused = run(*client, ping(*client));

  ASSERT_FALSE(refused);
  // The delay is still parsed and handed to the caller in the error; only the gate ignores it,
  // which is why no deadline is set below.
  EXPECT_EQ(refused.error().server_error()->retry_after, 600u);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(client->api_gate().state().failures, 0u);
  EXPECT_FALSE(client->api_gate().state().until.has_value());

  // The two fields differ in case and value, so the result tells which was used: 7 s is the first
  // field, 30 s would be the second. The refused call before recorded no wait, so waits_ holds
  // this one alone.
  script({error_reply(503, "UNAVAILABLE", "busy", {{"retry-after", "7"}, {"Retry-After", "30"}}),
          pong()});
  random_->script({0});

  ASSERT_TRUE(run(*client, ping(*client)));
  EXPECT_EQ(requests().size(), 3u);
  EXPECT_EQ(waits_, std::vector<Nanos>{7s});
}

// After a 200 head nothing is retried, whatever goes wrong with the body. That holds even for the
// body cut short, whose Network kind is_transient would otherwise accept as retryable.
TEST_F(PipelineTest, SuccessBodyFailuresAreFinal) {
  struct Case {
    const char* name;
    Answer answer;
    CoreError::Kind kind;
    std::string text;  // a part of the error text
  };
  // 33554433 is 32 MiB plus one byte. Only one byte is really sent before the close, so the
  // Protocol error has to come from the announced length; reading on would end as a Network error,
  // like the last case.
  const Case cases[] = {
      {"empty body", reply(200), CoreError::Kind::Protocol, " at line 1 column "},
      {"trailing text", reply(200, R"({"pong":"yes"} x)"), CoreError::Kind::Protocol, "line 1"},
      {"wrong type", reply(200, R"({"pong":5})"), CoreError::Kind::Protocol, "invalid type"},
      {"announced over the cap", cut_body(200, 33554433, 1), CoreError::Kind::Protocol,
       "protocol: response body too large"},
      {"cut short", cut_body(200, 100, 10), CoreError::Kind::Network, ""},
  };
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    script({c.answer});

    auto got = run(*client, ping(*client));

    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_NE(got.error().text().find(c.text), std::string::npos) << got.error().text();
    // Exactly one more request per case shows that no second attempt was made; a retry would also
    // hit the empty script and fail the test in the server.
    EXPECT_EQ(requests().size(), ++seen);
    EXPECT_FALSE(client->api_gate().state().until.has_value());
  }
}

TEST_F(PipelineTest, ErrorBodyOverItsCapCountsAsNoBody) {
  const std::string json = R"({"error":{"code":"CONFLICT","message":"stale"}})";
  // Spaces after a JSON value are legal, so padding changes the size but not the meaning: the JSON
  // is 47 bytes, 65489 spaces bring it to exactly 65536, and it still parses. One space more
  // crosses the cap.
  const std::string at_cap = json + std::string(65536 - json.size(), ' ');
  const std::string over_cap = at_cap + " ";
  auto client = make_client();
  // A 409 with any of these bodies is final, so each of the three calls uses up exactly one
  // answer.
  script({reply(409, at_cap), reply(409, over_cap), cut_body(409, 200, 20)});

  auto first = run(*client, ping(*client));
  auto second = run(*client, ping(*client));
  auto third = run(*client, ping(*client));

  // False only if all three calls failed, which must be known before error() is read on each.
  ASSERT_FALSE(first || second || third);
  EXPECT_EQ(first.error().text(), "server: CONFLICT: stale");
  EXPECT_EQ(second.error().text(), "server: UNKNOWN: HTTP 409 without a JSON error body");
  // 20 of 200 bytes arrived, yet the result stays a server error with its status rather than a
  // Network error: a broken error body is treated like a missing one.
  EXPECT_EQ(third.error().text(), "server: UNKNOWN: HTTP 409 without a JSON error body");
}

TEST_F(PipelineTest, SendAuthorizedNeverReadsTheBody) {
  auto client = make_client();
  // A body far over any cap: reading it would fail.
  script({[](const ReceivedRequest&, ServerConnection& c) {
            // Announces a billion bytes, sends three and closes, so success is possible only if
            // the result is taken from the head alone.
            c.write("HTTP/1.1 200 R\r\nContent-Length: 1000000000\r\n\r\nxyz");
            c.close_after();
          },
          reply(204)});

  EXPECT_TRUE(run(*client, send_authorized(*client, HttpMethod::Post, "/x")));
  EXPECT_TRUE(run(*client, unlink_device(*client)));

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "DELETE");
  EXPECT_EQ(reqs[1].target, "/api/v1/auth/device");
  EXPECT_TRUE(reqs[1].has_line("Authorization: Bearer secret-token"));
  EXPECT_TRUE(reqs[1].body.empty());
  // Without a body there must be no Content-Type either.
  EXPECT_FALSE(reqs[1].header("Content-Type").has_value());
}

TEST_F(PipelineTest, TheTokenNeverAppearsInAnError) {
  const std::string token = "tok-7f3a9c-unique";
  // One answer for each way a call can fail here: a final refusal, a lost connection and a
  // transient status. Each loop turn takes one answer because max_attempts is 1; with retries the
  // dropped call would go on to use up the 500.
  script({error_reply(403, "FORBIDDEN", "denied"), drop(), reply(500, "x")});
  for (int i = 0; i < 3; ++i) {
    // A fresh client each time: libcurl would silently resend on a kept connection that drops.
    auto client = make_client(token, {.max_attempts = 1});
    auto got = run(*client, ping(*client));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text().find(token), std::string::npos) << got.error().text();
  }
}

TEST_F(PipelineTest, FamiliesWaitOnlyAtTheirOwnGate) {
  auto client = make_client();
  client->chunk_gate().TEST_set_state({.until = clock_->now() + 1h, .failures = 5});
  script({pong()});

  ASSERT_TRUE(run(*client, ping(*client)));

  // `run` steps to the nearest deadline of either gate, so had ping waited at the chunk gate, a
  // step of 1 h would be recorded here.
  EXPECT_TRUE(waits_.empty());
  // The success resets only the gate of its own family; the count of 5 stays.
  EXPECT_EQ(client->chunk_gate().state().failures, 5u);
}

TEST_F(PipelineTest, AbandonedWaitAtTheGateSendsNothing) {
  auto client = make_client();
  client->api_gate().TEST_set_state({.until = clock_->now() + 10s, .failures = 1});
  // The coroutine is driven by hand here because `run` would step the clock to the gate's deadline
  // and let the request go out.
  boost::asio::io_context io;
  boost::asio::cancellation_signal signal;
  std::optional<Result<Pong>> outcome;
  // The slot bound to the completion handler is how the signal reaches the coroutine. The handler
  // stores the result in `outcome`, which the test reads only after joining the runner thread.
  boost::asio::co_spawn(
      io, ping(*client),
      boost::asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, Result<Pong> r) {
        if (e) std::rethrow_exception(e);
        outcome.emplace(std::move(r));
      }));
  // Nothing advances the clock, so io.run() can return only once the cancellation has ended the
  // coroutine. The loop after this waits until the client really sleeps at the gate, so the signal
  // cannot come too early.
  std::thread runner([&] { io.run(); });
  while (clock_->sleepers() == 0) std::this_thread::sleep_for(1ms);
  // Posted rather than emitted here: a cancellation signal is not thread-safe and must fire on the
  // thread that runs the coroutine.
  boost::asio::post(io, [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  runner.join();

  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), CoreError::Kind::Cancelled);
  EXPECT_TRUE(requests().empty());
  // An abandoned wait is no failed attempt, so the count stays at 1.
  EXPECT_EQ(client->api_gate().state().failures, 1u);
}

TEST(IsTransient, ExactlyTheRetryableSet) {
  auto server = [](std::uint16_t status, ErrorCode code) {
    return CoreError::server({.status = status, .code = code});
  };
  // The rows sit on both sides of each limit. Status 500 and 599 are retryable and 499 is not; 429
  // is retryable with any code tried and 428 is not. The first four use status 400, which is final
  // by itself, so there the code alone decides. I/O errors depend on their errno: a timeout or an
  // interruption may pass, a missing file or denied access is final.
  const std::pair<CoreError, bool> cases[] = {
      {server(400, ErrorCode::ChunkUnavailable), true},
      {server(400, ErrorCode::RateLimited), true},
      {server(400, ErrorCode::Internal), true},
      {server(400, ErrorCode::Unavailable), true},
      {server(500, ErrorCode::NotFound), true},
      {server(599, ErrorCode::Unknown), true},
      {server(499, ErrorCode::Unknown), false},
      {server(429, ErrorCode::Unknown), true},
      {server(429, ErrorCode::Conflict), true},
      {server(503, ErrorCode::Forbidden), true},
      {server(428, ErrorCode::Unknown), false},
      {server(409, ErrorCode::Conflict), false},
      {server(401, ErrorCode::Unauthorized), false},
      {server(403, ErrorCode::DeviceRevoked), false},
      {CoreError::network("reset"), true},
      {CoreError::io(IoError::from_errno(EAGAIN)), true},
      {CoreError::io(IoError::from_errno(EWOULDBLOCK)), true},
      {CoreError::io(IoError::from_errno(ETIMEDOUT)), true},
      {CoreError::io(IoError::from_errno(EINTR)), true},
      {CoreError::io(IoError::from_kind(std::errc::timed_out)), true},
      {CoreError::io(IoError::from_errno(ENOENT)), false},
      {CoreError::io(IoError::from_errno(EACCES)), false},
      {CoreError::file_changed(), true},
      {CoreError::file_in_use(), true},
      {CoreError::protocol("x"), false},
      {CoreError::invalid_input("x"), false},
      {CoreError::cancelled(), false},
      {CoreError::database({}), false},
      {CoreError::not_found("x"), false},
      {CoreError::content_hash_mismatch("x"), false},
  };
  for (const auto& [error, transient] : cases) {
    SCOPED_TRACE(error.text());
    EXPECT_EQ(is_transient(error), transient);
  }
}

}  // namespace
}  // namespace zimbrel::core::remote::test
