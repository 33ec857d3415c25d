// One websocket at /api/v1/events after its upgrade: the auth message, "auth_ok", JSON pings,
// pushes and closes from the server, and a strict eye on what the client sends (every frame
// masked and final, only text, close and pong). Every member function but in_order() runs on
// the connection's thread; other threads go through in_order().
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/net_internal.hpp"
#include "net/ws_frames.hpp"

namespace zimbrel::testing::drive_server {

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<Conn> conn, NetContext& cx, WsFault fault, std::string leftover);

  // Reads until the websocket ends; the writer and the ticker run beside it.
  asio::awaitable<void> run();

  void send_text(std::string_view text);  // framed as the fault says
  void send_bytes(std::string bytes);     // raw frames
  // Sends a close frame (no code: empty payload); TCP closes once the client answered it.
  void close(std::optional<std::uint16_t> code);
  void drop();  // TCP closed at once
  bool addressed_by(const WsTarget& target) const;
  bool has_device(const std::string& device_id) const { return info_.device_id == device_id; }

  // From any thread: runs `op` on the connection's thread, after every op an earlier call
  // passed. A post to the io_context alone would not keep that order: Asio queues a post made
  // on the io_context's own thread only once the handler that made it ends, so a push made
  // there could follow a later one made on another thread.
  void in_order(std::function<void(WsSession&)> op);

 private:
  asio::awaitable<void> write_loop(std::shared_ptr<WsSession> self);
  asio::awaitable<void> tick_loop(std::shared_ptr<WsSession> self);
  void on_frame(DecodedFrame frame);
  void on_text(const std::string& text);
  void on_auth(const std::string& token);
  void event(WsEvent::Kind kind, std::string text = {}, std::uint16_t code = 0);
  void violation(std::string what) { event(WsEvent::Kind::Violation, std::move(what)); }
  void publish();
  void finish();
  void run_queued();

  std::shared_ptr<Conn> conn_;
  NetContext& cx_;
  const WsFault fault_;
  std::string in_;
  std::deque<std::string> out_;
  asio::steady_timer wake_;
  asio::steady_timer tick_;
  WsConnectionInfo info_;
  bool close_sent_ = false;
  bool close_received_ = false;
  std::chrono::steady_clock::time_point opened_;
  std::chrono::steady_clock::time_point close_sent_at_;
  std::chrono::steady_clock::time_point last_ping_;

  std::mutex queued_mu_;
  std::deque<std::function<void(WsSession&)>> queued_;  // guarded by queued_mu_
};

}  // namespace zimbrel::testing::drive_server
