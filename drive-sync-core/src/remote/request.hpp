#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "remote/client.hpp"
#include "remote/http_client.hpp"
#include "remote/http_request.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"

namespace zimbrel::core::remote {

// The largest successful answer body read.
inline constexpr std::size_t kAnswerBodyCap = 33554432;

// Adds the header "idempotency-key" with the key's hyphenated lower-case text.
void set_idempotency_key(HttpRequest& request, const Uuid& key);

// Whether a failure may go away by itself, so the attempt is worth repeating: Server errors
// that is_transient_server counts; Network errors; Io errors of the would-block, timed-out or
// interrupted class; FileChanged and FileInUse. Everything else is final.
bool is_transient(const CoreError& error);

// Builds the request of one attempt: the method, the URL and the endpoint's own headers and
// body. The loop adds the Authorization header. Called once per attempt, so a streamed body
// starts afresh each time.
using AttemptRequest = std::function<Result<HttpRequest>()>;

// The attempt loop every request of the server's API runs. Per attempt: wait at `gate`, send
// with the client's token (as "Bearer {}"), and sort the outcome:
//  - a status of 200 to 299: resets the gate and yields the answer, its body unread;
//  - no answer (Network), or an answer outside 200 to 299 turned into a Server error: a
//    transient failure is recorded at the gate (with the Server error's Retry-After) and, below
//    the client's max_attempts, tried again; the last one is returned unchanged;
//  - a final failure: a Server error resets the gate, others leave it alone.
// A token with illegal characters fails at once with InvalidInput, nothing sent, the gate
// untouched. The client must outlive the call.
boost::asio::awaitable<Result<HttpResponse>> send_with_retries(const RemoteClient& client,
                                                               Backoff& gate,
                                                               AttemptRequest make_request);

// One call of a JSON endpoint on the api_gate: `body` (JSON text, sent with Content-Type
// "application/json") and the idempotency key go unchanged with every attempt. Yields the
// whole successful body, read with kAnswerBodyCap. After a 2xx nothing is retried: a body
// that cannot be read is Network, one over the cap Protocol "response body too large".
boost::asio::awaitable<Result<std::string>> request_json_text(const RemoteClient& client,
                                                              HttpMethod method, std::string path,
                                                              std::optional<std::string> body,
                                                              std::optional<Uuid> idempotency_key);

// request_json_text, decoded as exactly one JSON value of type T with only JSON white space
// around it (Protocol with the JSON reader's message otherwise; an empty body included).
template <class T>
boost::asio::awaitable<Result<T>> request_json(const RemoteClient& client, HttpMethod method,
                                               std::string path, std::optional<std::string> body,
                                               std::optional<Uuid> idempotency_key) {
  // Built in a named local: GCC 12 may destroy the temporaries of a suspending co_await
  // expression twice.
  auto requesting =
      request_json_text(client, method, std::move(path), std::move(body), idempotency_key);
  auto text = co_await std::move(requesting);
  if (!text) co_return fail(std::move(text.error()));
  co_return wire::read_json<T>(*text);
}

// Like request_json for an answer whose body is not used: any 2xx succeeds unread.
boost::asio::awaitable<Result<void>> send_authorized(const RemoteClient& client, HttpMethod method,
                                                     std::string path);

// DELETE "/auth/device" with the client's token. The caller decides what a failure means.
boost::asio::awaitable<Result<void>> unlink_device(const RemoteClient& client);

}  // namespace zimbrel::core::remote
