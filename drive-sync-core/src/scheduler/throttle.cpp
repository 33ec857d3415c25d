#include "scheduler/throttle.hpp"

#include <algorithm>
#include <chrono>

#include "runtime/clock.hpp"

namespace zimbrel::core::scheduler {

namespace asio = boost::asio;

namespace {
constexpr double kLongestWait = 1e6;  // seconds
}  // namespace

asio::awaitable<void> throttle(RateBucket& bucket, std::uint64_t bytes) {
  bucket.moved.fetch_add(bytes);
  const std::uint64_t rate = bucket.rate.load();
  if (bytes == 0 || rate == 0) co_return;
  MonotonicTime deadline;
  {
    std::lock_guard lock(bucket.mu);
    const MonotonicTime now = bucket.clock->now();
    const double elapsed =
        now > bucket.last ? std::chrono::duration<double>(now - bucket.last).count() : 0.0;
    bucket.last = now;
    const auto capacity = static_cast<double>(rate);
    bucket.tokens =
        std::min(bucket.tokens + elapsed * capacity, capacity) - static_cast<double>(bytes);
    if (bucket.tokens >= 0) co_return;
    // Rounded up, so that a caller never starts before its debt is paid; bounded, so that an
    // absurd debt cannot overflow the conversion.
    const double seconds = std::min(-bucket.tokens / capacity, kLongestWait);
    deadline =
        now + std::chrono::ceil<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  }
  auto wait = bucket.clock->sleep_until(deadline);
  co_await std::move(wait);
}

}  // namespace zimbrel::core::scheduler
