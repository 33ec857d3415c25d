// One HTTP/1.1 connection: requests are parsed with Beast, answered by the API, and a websocket
// upgrade hands the connection to the websocket code.
#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstring>
#include <memory>

#include "net/net_internal.hpp"
#include "wire/records_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::uint64_t kMaxJsonBody = 64ull << 20;
constexpr std::string_view kChunksPrefix = "/api/v1/chunks/";

RecordedRequest record_of(const http::request<http::string_body>& req) {
  RecordedRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  for (const auto& field : req) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = req.body();
  return r;
}

// The request as read, its body moved rather than copied (a chunk is up to 8 MiB).
RecordedRequest record_of(http::request<http::string_body>&& req) {
  std::string body = std::move(req.body());
  req.body().clear();
  RecordedRequest r = record_of(req);
  r.body = std::move(body);
  return r;
}

// A body of known length, read straight into its string: the bytes already buffered, then one
// read operation for the rest, which the kernel copies once. Beast's body reader would read
// pieces of 64 KiB into its buffer and copy each again. None when the connection failed.
asio::awaitable<std::optional<std::string>> read_body(Conn& conn, beast::flat_buffer& buffer,
                                                      std::uint64_t length) {
  std::string body;
  // Every byte is written below before the body is used. GCC 12 may pass a larger size than
  // asked for (its new capacity), hence `length` rather than the size given.
  body.resize_and_overwrite(length, [length](char*, std::size_t) { return length; });
  const auto buffered = buffer.data();
  const std::size_t have = std::min<std::size_t>(buffered.size(), length);
  std::memcpy(body.data(), buffered.data(), have);
  buffer.consume(have);
  if (have < length) {
    auto [ec, n] = co_await asio::async_read(
        conn.stream, asio::buffer(body.data() + have, length - have), TransferWhole{}, use_tuple);
    if (ec) co_return std::nullopt;
  }
  co_return body;
}

bool is_websocket_upgrade(const http::request<http::string_body>& req) {
  const auto it = req.find(http::field::upgrade);
  return it != req.end() && iequals(it->value(), "websocket");
}

// An error answer outside the API (the request could not be read whole), then close.
asio::awaitable<void> refuse(Conn& conn, NetContext& cx, RecordedRequest request, int status,
                             std::string message) {
  PlannedAnswer plan;
  plan.response.status = status;
  plan.response.headers.emplace_back("Content-Type", "application/json");
  plan.response.body = error_json({status, "VALIDATION_ERROR", std::move(message)}).dump();
  plan.log_seq = cx.state.log_request(std::move(request));
  co_await write_answer(conn, cx, plan, false);
  conn.close();
}

// Parks the session until the hold rule `rule_id` is released or the connection closes (false).
// The release may come from any thread: it posts to this session's executor and moves the
// connection timer's expiry into the past, so a release that lands before the wait begins still
// ends it. The waker holds the connection weakly, so a server torn down with requests still held
// never touches a connection after it is gone.
asio::awaitable<bool> wait_for_release(const std::shared_ptr<Conn>& conn, ServerState& state,
                                       int rule_id) {
  auto executor = co_await asio::this_coro::executor;
  conn->timer.expires_at(asio::steady_timer::time_point::max());
  std::weak_ptr<Conn> weak = conn;
  const bool waiting = state.on_release(rule_id, [executor, weak] {
    asio::post(executor, [weak] {
      if (auto c = weak.lock()) c->timer.expires_at(asio::steady_timer::time_point::min());
    });
  });
  if (waiting && !conn->closed) co_await conn->timer.async_wait(use_tuple);
  co_return !conn->closed;
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<Conn> conn, NetContext& cx,
                                       asio::ssl::context* tls) {
  if (tls) {
    auto [ec] =
        co_await conn->stream.tls().async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) {
      conn->close();
      co_return;
    }
  }
  beast::flat_buffer buffer;
  while (!conn->closed) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(kMaxJsonBody);
    auto [ec, n] = co_await http::async_read_header(conn->stream, buffer, parser, use_tuple);
    if (ec) break;
    auto& head = parser.get();
    if (is_websocket_upgrade(head)) {
      const auto data = buffer.data();
      std::string leftover(static_cast<const char*>(data.data()), data.size());
      co_await serve_websocket(conn, cx, record_of(head), std::move(leftover));
      co_return;
    }
    std::uint64_t limit = kMaxJsonBody;
    if (head.method() == http::verb::put && head.target().starts_with(kChunksPrefix)) {
      limit = kMaxChunkSize;
    }
    parser.body_limit(limit);
    if (const auto length = parser.content_length(); length && *length > limit) {
      co_await refuse(*conn, cx, record_of(head), 413,
                      fmt::format("request body larger than {} bytes", limit));
      break;
    }
    const auto expect = head.find(http::field::expect);
    if (expect != head.end() && iequals(expect->value(), "100-continue")) {
      if (!co_await write_all(*conn, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    const bool keep_alive = head.keep_alive();
    RecordedRequest request;
    if (const auto length = parser.content_length(); length && !parser.is_done()) {
      auto body = co_await read_body(*conn, buffer, *length);
      if (!body) break;
      request = record_of(parser.get());
      request.body = std::move(*body);
    } else if (!parser.is_done()) {  // chunked transfer coding: Beast decodes it
      auto [read_ec, m] = co_await http::async_read(conn->stream, buffer, parser, use_tuple);
      if (read_ec == http::error::body_limit) {
        co_await refuse(*conn, cx, record_of(parser.get()), 413, "request body too large");
        break;
      }
      if (read_ec) break;
      request = record_of(parser.release());
    } else {
      request = record_of(parser.get());
    }
    PlannedAnswer plan = cx.state.handle(std::move(request));
    if (plan.held_by) {
      if (!co_await wait_for_release(conn, cx.state, *plan.held_by)) break;
      plan = cx.state.answer_held(std::move(plan));
    }
    if (!co_await write_answer(*conn, cx, plan, keep_alive)) break;
  }
  conn->close();
}

}  // namespace zimbrel::testing::drive_server
