// The listening side: threads (Options::threads) running the network loop on 127.0.0.1, plain or
// TLS. Nothing of Asio or Beast shows here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fault.hpp"
#include "model/model.hpp"
#include "server_state.hpp"

namespace zimbrel::testing::drive_server {

class NetServer {
 public:
  // Binds and starts serving; throws std::runtime_error when it cannot.
  NetServer(ServerState& state, const Options& options);
  // Closes every connection and joins the threads.
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  std::uint16_t port() const;

  // Queue on the addressed websockets (each on its thread); they return at once. Calls made one
  // after another reach a websocket in that order.
  void ws_send_text(const WsTarget& target, std::string text);
  void ws_send_bytes(const WsTarget& target, std::string bytes);
  void ws_close(const WsTarget& target, std::optional<std::uint16_t> code);
  void ws_drop(const WsTarget& target);
  // Model pushes; safe to call with the state's lock held (and called so, which keeps the
  // pushes of one model change after another in order).
  void deliver(std::vector<Push> pushes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zimbrel::testing::drive_server
