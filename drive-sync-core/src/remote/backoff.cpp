/*
 * Keeps a retry gate's deadline and failure count. backoff_on_failure counts the failure, draws a
 * random delay up to the ceiling for that count and pushes the deadline out; backoff_wait sleeps
 * until the deadline it finds, and backoff_reset clears both. The gate's state is read and changed
 * under its mutex.
 */
#include "remote/backoff.hpp"

#include <algorithm>
#include <limits>

namespace zimbrel::core::remote {
namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t non_negative(Nanos d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

// Durations beyond what the clock can hold are held as its largest.
Nanos to_nanos(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Nanos::rep>::max());
  return Nanos(static_cast<Nanos::rep>(std::min(n, kMax)));
}

}  // namespace

Backoff::State Backoff::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Backoff::TEST_set_state(State state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

common::Clock::TimePoint saturating_add(common::Clock::TimePoint base, Nanos d) {
  using TP = common::Clock::TimePoint;
  const auto room = TP::max() - base;
  // Compares with the room left before adding, since a signed addition past the maximum would be
  // undefined.
  if (d >= room) return TP::max();
  return base + std::chrono::duration_cast<common::Clock::Duration>(d);
}

boost::asio::awaitable<void> backoff_wait(const Backoff& gate) {
  // The deadline is copied out so that the lock is released before the suspension; a sleeper
  // holding it would block every failure report and reset.
  std::optional<common::Clock::TimePoint> until;
  {
    std::lock_guard lock(gate.mu_);
    until = gate.state_.until;
  }
  if (!until) co_return;
  co_await gate.clock_->sleep_until(*until);
}

std::uint64_t backoff_ceiling_nanos(std::uint32_t failures, Nanos base, Nanos cap) {
  // With a base of 1 s and a cap of 60 s, failures 1, 2 and 3 give 1, 2 and 4 s, and the seventh
  // gives 64 s cut to 60. With the shift limited to 32, a 63-bit base needs at most 95 bits.
  const std::uint32_t e = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 32);
  const u128 scaled = static_cast<u128>(non_negative(base)) << e;
  const u128 ceiling = std::min(scaled, static_cast<u128>(non_negative(cap)));
  return ceiling > kMaxU64 ? kMaxU64 : static_cast<std::uint64_t>(ceiling);
}

std::uint64_t backoff_random(common::Random& random, const common::Clock& clock, std::uint64_t n) {
  std::uint64_t value = 0;
  if (auto drawn = random.next_u64()) {
    value = *drawn;
  } else {
    const std::int64_t micros = clock.wall_micros();
    value = micros < 0 ? 0 : static_cast<std::uint64_t>(micros) * 1000;  // truncated to 64 bits
  }
  return n == 0 ? value : value % n;
}

Nanos backoff_on_failure(Backoff& gate, Nanos base, Nanos cap,
                         std::optional<std::chrono::seconds> retry_after) {
  std::lock_guard lock(gate.mu_);
  auto& st = gate.state_;
  if (st.failures != std::numeric_limits<std::uint32_t>::max()) ++st.failures;
  const std::uint64_t ceiling = backoff_ceiling_nanos(st.failures, base, cap);
  // The draw lies below its bound, so one is added to make the ceiling itself possible. At the
  // 64-bit maximum that would wrap to 0, so the bound stays as it is.
  const std::uint64_t bound = ceiling == kMaxU64 ? kMaxU64 : ceiling + 1;
  Nanos delay = to_nanos(backoff_random(*gate.random_, *gate.clock_, bound));
  if (retry_after && *retry_after > delay) delay = *retry_after;
  const auto candidate = saturating_add(gate.clock_->now(), delay);
  // With a deadline 10 s away, a new delay of 3 s leaves it there, though 3 s is still returned.
  if (!st.until || *st.until < candidate) st.until = candidate;
  return delay;
}

void backoff_reset(Backoff& gate) {
  std::lock_guard lock(gate.mu_);
  gate.state_ = {};
}

}  // namespace zimbrel::core::remote
