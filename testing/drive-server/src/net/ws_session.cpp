/*
 * Runs one websocket as three coroutines on its connection's thread: `run` reads and handles
 * frames, `write_loop` sends what is queued in `out_`, and `tick_loop` watches deadlines and sends
 * pings. They share the session's members without a lock. Other threads go through `in_order`,
 * whose queue has its own mutex. Whatever ends the session closes the connection, which makes the
 * pending read fail and leads `run` to `finish`. The server state is told of events and of changes
 * to `info_` along the way.
 */
#include "net/ws_session.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "wire/records_json.hpp"
#include "wire/strict_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMaxClientPayload = 1 << 20;
// Deadlines and pings are checked once per tick, so they come up to about this much late.
constexpr auto kTick = std::chrono::milliseconds(50);
constexpr auto kCloseAnswerWait = std::chrono::seconds(5);
// A websocket that has no device after this time is closed with 1008.
constexpr auto kAuthWait = std::chrono::seconds(60);

}  // namespace

WsSession::WsSession(std::shared_ptr<Conn> conn, NetContext& cx, WsFault fault,
                     std::string leftover)
    : conn_(std::move(conn)),
      cx_(cx),
      fault_(std::move(fault)),
      in_(std::move(leftover)),
      wake_(conn_->stream.get_executor()),
      tick_(conn_->stream.get_executor()),
      opened_(Clock::now()),
      last_ping_(Clock::now()) {
  info_.id = conn_->id;
}

asio::awaitable<void> WsSession::run() {
  // Tells the state of the websocket before any of its events.
  publish();
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  // Each loop holds `self`, so the session outlives `run` until both have ended.
  asio::co_spawn(executor, write_loop(self), asio::detached);
  asio::co_spawn(executor, tick_loop(self), asio::detached);
  std::array<char, 4096> buf{};
  while (!conn_->closed) {
    // One read can bring several frames, so all complete ones are handled before waiting for more
    // bytes, which might not come.
    for (;;) {
      DecodeResult r = decode_frame(in_, kMaxClientPayload);
      if (r.too_large) {
        violation("client frame larger than 1 MiB");
        conn_->close();
        break;
      }
      if (!r.frame) break;
      in_.erase(0, r.consumed);
      on_frame(std::move(*r.frame));
      if (conn_->closed) break;
    }
    if (conn_->closed) break;
    auto [ec, n] = co_await conn_->stream.async_read_some(asio::buffer(buf), use_tuple);
    if (ec) break;
    in_.append(buf.data(), n);
  }
  finish();
}

void WsSession::finish() {
  conn_->close();
  // An idle `write_loop` waits without a deadline and would not end without this.
  wake_.cancel();
  tick_.cancel();
  info_.open = false;
  publish();
  // Locked only after `publish`, because the state must not be called with `mu` held.
  std::lock_guard lock(cx_.mu);
  cx_.websockets.erase(info_.id);
}

// The loop is the only place that writes frames, one queue entry at a time, so entries cannot mix
// on the wire.
asio::awaitable<void> WsSession::write_loop([[maybe_unused]] std::shared_ptr<WsSession> self) {
  while (!conn_->closed) {
    if (out_.empty()) {
      // This wait ends only by cancellation. No wake-up is lost, since the queue is filled on this
      // same thread and nothing runs between the check and the wait.
      wake_.expires_at(Clock::time_point::max());
      co_await wake_.async_wait(use_tuple);
      continue;
    }
    // Taken out of the queue first, because `out_` may grow while the write is suspended.
    std::string bytes = std::move(out_.front());
    out_.pop_front();
    if (!co_await write_all(*conn_, bytes)) break;
    // Ends a close that the client began, once the echo is written.
    if (close_sent_ && close_received_ && out_.empty()) conn_->close();
  }
}

asio::awaitable<void> WsSession::tick_loop([[maybe_unused]] std::shared_ptr<WsSession> self) {
  while (!conn_->closed) {
    tick_.expires_after(kTick);
    co_await tick_.async_wait(use_tuple);
    if (conn_->closed) break;
    const auto now = Clock::now();
    if (close_sent_ && now - close_sent_at_ > kCloseAnswerWait) {
      conn_->close();  // the client never answered our close
      break;
    }
    if (!info_.device_id && !close_sent_ && now - opened_ > kAuthWait) close(1008);
    // Read on each tick, so a changed interval applies at once; zero turns pings off.
    const auto interval = cx_.state.ws_ping_interval();
    if (info_.authenticated && !fault_.silent && interval.count() > 0 &&
        now - last_ping_ >= interval) {
      last_ping_ = now;
      send_text(R"({"type":"ping"})");
    }
  }
}

void WsSession::send_text(std::string_view text) {
  if (close_sent_ || conn_->closed) return;
  // All fragments form one queue entry, so no pong or close frame can fall between them.
  out_.push_back(text_frames(text, fault_.fragment, fault_.interleave_pings));
  wake_.cancel();
}

// Takes finished wire bytes, unlike `send_text`, and still queues them after a close frame.
void WsSession::send_bytes(std::string bytes) {
  if (conn_->closed) return;
  out_.push_back(std::move(bytes));
  wake_.cancel();
}

// The first close wins and later codes are ignored. The wait for the client's answer counts from
// queueing, not from the write.
void WsSession::close(std::optional<std::uint16_t> code) {
  if (close_sent_ || conn_->closed) return;
  out_.push_back(close_frame(code));
  close_sent_ = true;
  close_sent_at_ = Clock::now();
  wake_.cancel();
}

// Ends TCP without a close frame; entries still queued are not sent.
void WsSession::drop() { conn_->close(); }

// Callers may hold `NetContext::mu`, so this only queues and posts. The posted handler owns a
// reference that keeps the session alive until it runs.
void WsSession::in_order(std::function<void(WsSession&)> op) {
  {
    std::lock_guard lock(queued_mu_);
    queued_.push_back(std::move(op));
  }
  asio::post(conn_->executor, [self = shared_from_this()] { self->run_queued(); });
}

void WsSession::run_queued() {
  std::deque<std::function<void(WsSession&)>> ops;
  {
    std::lock_guard lock(queued_mu_);
    // The operations run outside the lock, so callers are not held up. One run may take several
    // operations, and the later posts then find the queue empty.
    ops.swap(queued_);
  }
  for (auto& op : ops) op(*this);
}

// Each filter that is set must match; an empty target addresses every websocket. Before
// authentication no device filter matches.
bool WsSession::addressed_by(const WsTarget& target) const {
  if (target.connection_id && *target.connection_id != info_.id) return false;
  if (target.device_id && info_.device_id != target.device_id) return false;
  return true;
}

// Violations in the frame header are reported, but the frame is still handled by its opcode.
void WsSession::on_frame(DecodedFrame f) {
  if (!f.masked) violation("client frame is not masked");
  if (f.rsv != 0) violation("client frame has reserved bits set");
  if (!f.fin) violation("client frame is not final");
  switch (f.opcode) {
    case kOpText:
      if (!valid_utf8(f.payload)) {
        violation("client text is not UTF-8");
      } else {
        on_text(f.payload);
      }
      break;
    case kOpClose: {
      std::optional<std::uint16_t> code;
      if (f.payload.size() >= 2) {
        code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) |
                                          static_cast<std::uint8_t>(f.payload[1]));
      }
      event(WsEvent::Kind::Close, f.payload.size() > 2 ? f.payload.substr(2) : std::string{},
            code.value_or(1005));
      close_received_ = true;
      if (close_sent_) {
        conn_->close();
      } else {
        close(code);  // the echo; TCP closes once it is written
      }
      break;
    }
    case kOpPing:
      violation("client sent a ping");
      send_bytes(encode_frame({.opcode = kOpPong, .payload = f.payload}));
      break;
    case kOpPong:
      event(WsEvent::Kind::Pong, f.payload);
      break;
    default:
      violation(fmt::format("client sent opcode {}", f.opcode));
      break;
  }
}

void WsSession::on_text(const std::string& text) {
  // Recorded before parsing, so malformed messages show up as well.
  event(WsEvent::Kind::Text, text);
  const ParsedJson parsed = parse_strict_json(text);
  if (!parsed.value || !parsed.value->is_object() || !parsed.value->contains("type") ||
      !(*parsed.value)["type"].is_string()) {
    violation(fmt::format("malformed client message: {}", text));
    return;
  }
  const nlohmann::json& message = *parsed.value;
  const std::string type = message["type"].get<std::string>();
  if (type == "auth") {
    // A message with extra members is reported, yet its token is still used below if it is a
    // string.
    if (message.size() != 2 || !message.contains("token") || !message["token"].is_string()) {
      violation("auth message must be {\"type\":\"auth\",\"token\":...}");
    }
    if (info_.device_id) {
      violation("second auth message");
      return;
    }
    if (message.contains("token") && message["token"].is_string()) {
      on_auth(message["token"].get<std::string>());
    }
  } else if (type == "pong") {
    if (message.size() != 1) violation("pong message with further members");
  } else {
    violation(fmt::format("unexpected client message type {}", type));
  }
}

// Rejection closes with the code the state returns. Otherwise the device is set first, so even
// with `auth_ok` withheld the websocket can be addressed and the authentication deadline no longer
// applies.
void WsSession::on_auth(const std::string& token) {
  auto device = cx_.state.ws_authenticate(token);
  if (!device) {
    close(device.error());
    return;
  }
  info_.device_id = device->id;
  if (fault_.close_on_auth) {
    close(*fault_.close_on_auth);
  } else if (!fault_.withhold_auth_ok) {
    send_text(R"({"type":"auth_ok"})");
    info_.authenticated = true;
    // The first ping comes a full interval after `auth_ok`, not after the opening.
    last_ping_ = Clock::now();
  }
  publish();
}

void WsSession::event(WsEvent::Kind kind, std::string text, std::uint16_t code) {
  cx_.state.ws_event({info_.id, kind, std::move(text), code});
}

// Hands over the whole of `info_`, so it must follow each change that the state should see.
void WsSession::publish() { cx_.state.ws_update(info_); }

}  // namespace zimbrel::testing::drive_server
