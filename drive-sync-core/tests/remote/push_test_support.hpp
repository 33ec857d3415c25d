#pragma once

// A remote client on a fake clock and scripted randomness, a loopback websocket peer the test
// thread drives, and waits with a guard against hangs (never reached by a passing test).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "remote/client.hpp"
#include "remote/push_event.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/select.hpp"
#include "ws_test_support.hpp"

namespace zimbrel::core::test {

inline constexpr auto kHangGuard = std::chrono::seconds(30);

inline std::shared_ptr<remote::RemoteClient> push_client(
    std::uint16_t port, std::optional<std::string> token,
    std::shared_ptr<zimbrel::testing::FakeClock> clock,
    std::shared_ptr<zimbrel::testing::FakeRandom> random) {
  remote::ServerUrl server{.url = fmt::format("http://127.0.0.1:{}", port),
                           .host = "127.0.0.1",
                           .port = port,
                           .tls = false};
  auto client =
      remote::build_remote_client(std::move(server), std::move(token), {},
                                  {.clock = std::move(clock), .random = std::move(random)});
  EXPECT_TRUE(client.has_value()) << client.error().text();
  return *client;
}

// The next event, or none when the channel ended or nothing came within the guard.
inline std::optional<remote::PushEvent> next_event(common::Runtime& runtime,
                                                   common::Receiver<remote::PushEvent>& rx) {
  auto wait = [](common::Receiver<remote::PushEvent>& r)
      -> boost::asio::awaitable<std::optional<remote::PushEvent>> {
    common::RealClock guard;
    auto receive = r.receive();
    auto timer = guard.sleep_for(kHangGuard);
    auto race = common::select(std::move(receive), std::move(timer));
    auto first = co_await std::move(race);
    if (first.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
  };
  return runtime.block_on(wait(rx));
}

// Whether the task ended within the guard.
inline bool ended_within_guard(common::Runtime& runtime, const common::JoinHandle& task) {
  auto join = [](const common::JoinHandle& h) -> boost::asio::awaitable<bool> {
    common::RealClock guard;
    auto done = h.join();
    auto timer = guard.sleep_for(kHangGuard);
    auto race = common::select(std::move(done), std::move(timer));
    co_return (co_await std::move(race)).index() == 0;
  };
  return runtime.block_on(join(task));
}

// Until the clock has exactly `n` sleepers.
inline bool wait_for_sleepers(const zimbrel::testing::FakeClock& clock, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  while (clock.sleepers() != n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The server's side after the upgrade: the client's first frame (its Auth message) read.
struct AcceptedSocket {
  PeerSocket peer;
  std::optional<ClientFrame> auth;
};

inline AcceptedSocket accept_and_upgrade(PeerListener& listener) {
  AcceptedSocket out{listener.accept(), std::nullopt};
  const std::string head = out.peer.read_head();
  if (head.empty()) return out;
  out.peer.write(upgrade_response(head));
  out.auth = out.peer.read_frame();
  return out;
}

inline std::string space_changed_text(std::uint64_t seq) {
  return fmt::format(R"({{"type":"space_changed","space_id":"{}","seq":{}}})",
                     "0190a5e1-7c3b-7def-8123-456789abcdef", seq);
}

}  // namespace zimbrel::core::test
