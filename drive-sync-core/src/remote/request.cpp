/*
 * Runs API calls as repeated attempts behind a backoff gate. request_json_text and send_authorized
 * wrap the method, URL and any body in an AttemptRequest and pass it to send_with_retries, which
 * waits at the gate, builds and sends one request, and sorts the outcome with is_transient.
 * Successes and final server errors reset the gate, and transient failures are recorded at it.
 * Both wrappers use the client's api_gate, so one call's failures can delay another.
 */
#include "remote/request.hpp"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>
#include <system_error>

#include "remote/api_error.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::remote {
namespace {

namespace asio = boost::asio;

std::optional<std::chrono::seconds> retry_after_of(const CoreError& error) {
  const ServerError* s = error.server_error();
  // Only a Server error can bring a wait of its own; none leaves the delay to the gate's backoff.
  if (s == nullptr || !s->retry_after) return std::nullopt;
  return std::chrono::seconds(*s->retry_after);
}

}  // namespace

void set_idempotency_key(HttpRequest& request, const Uuid& key) {
  request.headers.add("idempotency-key", key.to_string());
}

bool is_transient(const CoreError& error) {
  switch (error.kind()) {
    case CoreError::Kind::Server:
      // The pointer is read without a test, relying on the kind to guarantee it; the Io case below
      // does the same.
      return is_transient_server(*error.server_error());
    case CoreError::Kind::Network:
    case CoreError::Kind::FileChanged:
    case CoreError::Kind::FileInUse:
      return true;
    case CoreError::Kind::Io: {
      const std::errc kind = error.io_error()->kind;
      return kind == std::errc::operation_would_block ||
             kind == std::errc::resource_unavailable_try_again || kind == std::errc::timed_out ||
             kind == std::errc::interrupted;
    }
    default:
      return false;
  }
}

asio::awaitable<Result<HttpResponse>> send_with_retries(const RemoteClient& client, Backoff& gate,
                                                        AttemptRequest make_request) {
  const std::string* token = client.token().get();
  if (token != nullptr) {
    if (auto ok = check_device_token(*token); !ok) co_return fail(std::move(ok.error()));
  }
  // A max_attempts of 0 still gives one attempt.
  const std::uint32_t attempts = std::max<std::uint32_t>(client.max_attempts(), 1);
  for (std::uint32_t attempt = 1;; ++attempt) {
    // An abandoned wait ends the call as Cancelled rather than as an exception.
    bool waited = true;
    try {
      co_await backoff_wait(gate);
    } catch (const boost::system::system_error&) {
      waited = false;
    }
    if (!waited) co_return fail(CoreError::cancelled());

    auto request = make_request();
    // A request that cannot be built ends the call at once, with nothing sent in this attempt and
    // no mark on the gate.
    if (!request) co_return fail(std::move(request.error()));
    // nghttp2 encodes an authorization field as never indexed by itself.
    if (token != nullptr) request->headers.add("Authorization", fmt::format("Bearer {}", *token));

    std::optional<CoreError> failure;
    // Awaitables are built in named locals: GCC 12 may destroy the temporaries of a
    // suspending co_await expression twice.
    auto sending = client.http().send(std::move(*request));
    auto response = co_await std::move(sending);
    if (!response) {
      failure = std::move(response.error());
    } else if (response->status() >= 200 && response->status() <= 299) {
      backoff_reset(gate);
      co_return std::move(*response);
    } else {
      auto converting = api_error_from_response(std::move(*response));
      failure = CoreError::server(co_await std::move(converting));
    }

    if (!is_transient(*failure)) {
      // A final Server error still proves that the server answers, so later calls need not wait;
      // another final failure proves nothing of the kind.
      if (failure->kind() == CoreError::Kind::Server) backoff_reset(gate);
      co_return fail(std::move(*failure));
    }
    // Recorded on the last attempt too: the next call on this gate waits as well.
    backoff_on_failure(gate, client.retry_base(), client.retry_max(), retry_after_of(*failure));
    // With max_attempts 3, the third transient failure is recorded above and returned here: the
    // gate hears of three failures, while only two repeats follow the first send.
    if (attempt >= attempts) co_return fail(std::move(*failure));
  }
}

asio::awaitable<Result<std::string>> request_json_text(const RemoteClient& client,
                                                       HttpMethod method, std::string path,
                                                       std::optional<std::string> body,
                                                       std::optional<Uuid> idempotency_key) {
  const std::string url = client.base_url() + path;
  // The captures are references into this coroutine's frame, which outlives every attempt because
  // the sending is awaited below.
  AttemptRequest make_request = [&]() -> Result<HttpRequest> {
    HttpRequest request;
    request.method = method;
    request.url = url;
    if (body) {
      request.headers.add("Content-Type", "application/json");
      // Copied, not moved: a second attempt needs the same text.
      request.body = *body;
    }
    if (idempotency_key) set_idempotency_key(request, *idempotency_key);
    return request;
  };
  auto sending = send_with_retries(client, client.api_gate(), std::move(make_request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(std::move(response.error()));
  // Outside the attempt loop, so a failure while reading the body is returned and the request is
  // not sent again.
  co_return co_await response->read_body_limited(kAnswerBodyCap);
}

asio::awaitable<Result<void>> send_authorized(const RemoteClient& client, HttpMethod method,
                                              std::string path) {
  const std::string url = client.base_url() + path;
  AttemptRequest make_request = [&]() -> Result<HttpRequest> {
    HttpRequest request;
    request.method = method;
    request.url = url;
    return request;
  };
  auto sending = send_with_retries(client, client.api_gate(), std::move(make_request));
  auto response = co_await std::move(sending);
  if (!response) co_return fail(std::move(response.error()));
  co_return Result<void>();
}

asio::awaitable<Result<void>> unlink_device(const RemoteClient& client) {
  // Not a coroutine itself: it hands on the awaitable, and the request starts once the caller
  // awaits that.
  return send_authorized(client, HttpMethod::Delete, "/auth/device");
}

}  // namespace zimbrel::core::remote
