// The websocket upgrade of /api/v1/events, with its faults, written by hand so that a test can
// refuse it or answer it wrongly.
#include <fmt/format.h>

#include "net/ws_session.hpp"
#include "wire/records_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// The client's upgrade carries exactly these headers.
bool expected_header(std::string_view name) {
  for (std::string_view known :
       {"host", "upgrade", "connection", "sec-websocket-key", "sec-websocket-version"}) {
    if (iequals(name, known)) return true;
  }
  return false;
}

// Trims spaces and tabs around each comma-separated item and compares without regard to case, so
// "keep-alive, Upgrade" yields "upgrade" on the second pass.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // Without the npos case, comma + 1 would wrap to 0 and the last item would be read again
    // forever.
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return false;
}

// conn and cx are references used across the co_await, so the caller has to keep both alive until
// this ends. seq ties the answer to the upgrade's log entry.
asio::awaitable<void> refuse(Conn& conn, NetContext& cx, std::uint64_t seq, int status,
                             std::string code, std::string message) {
  PlannedAnswer plan;
  plan.response.status = status;
  plan.response.headers.emplace_back("Content-Type", "application/json");
  plan.response.body = error_json({status, std::move(code), std::move(message)}).dump();
  plan.log_seq = seq;
  co_await write_answer(conn, cx, plan, false);
  conn.close();
}

}  // namespace

asio::awaitable<void> serve_websocket(std::shared_ptr<Conn> conn, NetContext& cx,
                                      RecordedRequest upgrade, std::string leftover) {
  // A stranger among the headers is noted as a violation but does not refuse the upgrade.
  for (const auto& [name, value] : upgrade.headers) {
    if (!expected_header(name)) {
      cx.state.ws_event({conn->id, WsEvent::Kind::Violation,
                         fmt::format("unexpected header {} in the upgrade request", name), 0});
    }
  }
  // header() returns copies, which stay usable after the request is moved into the log below.
  const auto key = upgrade.header("sec-websocket-key");
  const auto version = upgrade.header("sec-websocket-version");
  const auto connection = upgrade.header("connection");
  const bool is_events = upgrade.method == "GET" && upgrade.target == "/api/v1/events";
  // A missing version compares unequal to "13", so it needs no presence check as key and
  // connection do.
  const bool well_formed = key && valid_ws_key(*key) && version == "13" && connection &&
                           has_token(*connection, "upgrade") && upgrade.body.empty();
  const std::uint64_t seq = cx.state.log_request(std::move(upgrade));
  if (!is_events) {
    co_await refuse(*conn, cx, seq, 404, "NOT_FOUND", "no websocket here");
    co_return;
  }
  if (!well_formed) {
    cx.state.ws_event({conn->id, WsEvent::Kind::Violation, "malformed upgrade request", 0});
    co_await refuse(*conn, cx, seq, 400, "VALIDATION_ERROR", "malformed websocket upgrade");
    co_return;
  }
  // Taken after both checks, so an upgrade refused with 404 or 400 uses up no fault rule.
  const WsFault fault = cx.state.take_ws_fault().value_or(WsFault{});
  if (fault.refuse_status) {
    const int status = *fault.refuse_status;
    co_await refuse(*conn, cx, seq, status, status >= 500 ? "UNAVAILABLE" : "UNAUTHORIZED",
                    "websocket refused");
    co_return;
  }
  const std::string accept = ws_accept(fault.wrong_accept ? *key + "x" : *key);
  cx.state.record_status(seq, 101);
  const std::string head = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept);
  // The head is written before the drop is looked at, so with drop_after_upgrade the client still
  // gets the 101.
  if (!co_await write_all(*conn, head) || fault.drop_after_upgrade) {
    conn->close();
    co_return;
  }
  auto session = std::make_shared<WsSession>(conn, cx, fault, std::move(leftover));
  {
    // The block ends the lock before run() is awaited; holding it across that suspension would
    // block other users of cx.mu for the session's life.
    std::lock_guard lock(cx.mu);
    cx.websockets[conn->id] = session;
  }
  co_await session->run();
}

}  // namespace zimbrel::testing::drive_server
