/*
 * Keeps one websocket at a time running in a loop: run_push_socket reads it, and an end other than
 * a stop leads to a Disconnected event, a random wait and the next round. Both the socket and the
 * wait race the shutdown, which cuts either short. The counter is shared with run_push_socket,
 * which sets it to 0 once the server accepts the token.
 */
#include "remote/push_channel.hpp"

#include <limits>

#include "remote/backoff.hpp"
#include "remote/ws_connect.hpp"
#include "runtime/select.hpp"

namespace zimbrel::core::remote {
namespace asio = boost::asio;
namespace {

constexpr std::uint64_t kMaxBound = std::numeric_limits<std::uint64_t>::max();

Nanos to_duration(std::uint64_t nanos) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  // Nanos counts in a signed type, so a larger value is capped rather than turned negative.
  return Nanos(static_cast<Nanos::rep>(nanos < kMax ? nanos : kMax));
}

// Full jitter: anything from 0 to the bound.
Nanos reconnect_delay(const RemoteClient& client, std::uint32_t n) {
  const std::uint64_t bound = push_reconnect_bound(client, n);
  // The maximum stays as it is, since adding 1 would wrap to 0.
  return to_duration(client.backoff_random(bound == kMaxBound ? kMaxBound : bound + 1));
}

}  // namespace

std::uint64_t push_reconnect_bound(const RemoteClient& client, std::uint32_t n) {
  return backoff_ceiling_nanos(n, client.retry_base(), client.retry_max());
}

asio::awaitable<void> run_push_channel(std::shared_ptr<const RemoteClient> client,
                                       common::Sender<PushEvent> events, common::Shutdown shutdown,
                                       PushTimeouts timeouts) {
  std::uint32_t counter = 0;
  for (;;) {
    auto stopped = shutdown.wait();
    auto socket = run_push_socket(*client, events, counter, timeouts);
    auto race = common::select(std::move(stopped), std::move(socket));
    auto first = co_await std::move(race);
    if (first.index() == 0) co_return;
    const auto& end = std::get<1>(first);
    if (end && *end == PushSocketEnd::Stop) co_return;

    // The websocket's error is dropped here on purpose; only whether the server could not be
    // reached at all goes on, which the engine counts as any failed call to it.
    const bool unreachable = !end && server_unreachable(end.error());
    auto send = events.send(push::Disconnected{.unreachable = unreachable});
    if (!co_await std::move(send)) co_return;

    // Raised before the wait, so the first wait after an accepted token uses n = 1; it stops at
    // its maximum instead of wrapping.
    if (counter < std::numeric_limits<std::uint32_t>::max()) ++counter;
    auto wait = client->clock().sleep_for(reconnect_delay(*client, counter));
    auto stopped_waiting = shutdown.wait();
    auto pause = common::select(std::move(stopped_waiting), std::move(wait));
    if ((co_await std::move(pause)).index() == 0) co_return;
  }
}

}  // namespace zimbrel::core::remote
