#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "values/core_error.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core {

// How long a failed row of queued work waits. Unsigned: the backoff arithmetic works up to the
// largest unsigned 64-bit count of nanoseconds.
using RetryDelay = std::chrono::duration<std::uint64_t, std::nano>;

// The delay of every failure that is not worth retrying soon.
inline constexpr RetryDelay kParkingDelay = std::chrono::hours(6);

// What kind of wait a failure earns.
enum class RetryClass : std::uint8_t {
  Backoff,  // transient: exponential backoff with full jitter, Retry-After as the floor
  Fixed,    // a local condition with a fixed wait
  Park,     // anything else: kParkingDelay, and the failure is reported as a problem
};

struct RetryPlan {
  RetryClass cls = RetryClass::Park;
  RetryDelay fixed{};  // the wait of a Fixed plan
};

// Whether the server's refusal may go away by itself: the codes CHUNK_UNAVAILABLE,
// RATE_LIMITED, INTERNAL and UNAVAILABLE, a status of 500 or more, and 429 whatever the code
// (a 429 or 503 whose body a proxy made or cut still asks to wait, its code UNKNOWN).
bool is_transient_server(const ServerError& e);

// The plan for `error` after `attempts` earlier failures of the row (this one not counted).
RetryPlan classify_retry(const CoreError& error, std::uint32_t attempts);

// A random number below n for n > 0, the raw 64-bit number for n = 0.
using RandomBelow = std::function<std::uint64_t(std::uint64_t n)>;

// Full jitter over [0, min(base << min(attempts, 32), cap)], never below `retry_after` seconds.
// base and cap in nanoseconds; the ceiling is computed in 128 bits and limited to the largest
// 64-bit count.
RetryDelay backoff_delay(std::uint64_t base_ns, std::uint64_t cap_ns, std::uint32_t attempts,
                         std::optional<std::uint32_t> retry_after, const RandomBelow& random_below);

// The delay of `error` after `attempts` earlier failures, with the client's backoff settings.
RetryDelay retry_delay_with(const CoreError& error, std::uint32_t attempts, std::uint64_t base_ns,
                            std::uint64_t cap_ns, const RandomBelow& random_below);

// A delay as microseconds to add to a time: seconds * 1000000 + nanoseconds / 1000, saturating.
std::int64_t delay_micros(RetryDelay d);

// The time `d_micros` (not negative) after `now`, saturating at the largest 64-bit value.
Micros micros_after(Micros now, std::int64_t d_micros);

}  // namespace zimbrel::core
