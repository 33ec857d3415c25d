#include "values/retry_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace zimbrel::core {
namespace {

using std::chrono::seconds;

// CHUNK_UNAVAILABLE, RATE_LIMITED, INTERNAL and UNAVAILABLE, by code number.
constexpr std::uint32_t kTransientCodes = 0x20A400;
static_assert(kTransientCodes == ((1u << static_cast<unsigned>(ErrorCode::ChunkUnavailable)) |
                                  (1u << static_cast<unsigned>(ErrorCode::RateLimited)) |
                                  (1u << static_cast<unsigned>(ErrorCode::Internal)) |
                                  (1u << static_cast<unsigned>(ErrorCode::Unavailable))));

// A full disk or quota is freed again by the user, with no sign to the engine: parked for hours,
// the work would wait long after the space came back.
bool transient_io(const IoError& e) {
  return e.kind == std::errc::resource_unavailable_try_again ||
         e.kind == std::errc::operation_would_block || e.kind == std::errc::timed_out ||
         e.kind == std::errc::interrupted || e.kind == std::errc::no_space_on_device ||
         e.kind == static_cast<std::errc>(EDQUOT);
}

// SQLite's primary result codes (stable numbers; values/ holds no SQLite).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteFull = 13;

// The state database full (its disk) or held by another process: both pass by themselves.
bool transient_database(const DbError& e) {
  return e.code == kSqliteFull || e.code == kSqliteBusy || e.code == kSqliteLocked;
}

constexpr std::uint16_t kTooManyRequests = 429;

RetryPlan fixed(RetryDelay d) { return {.cls = RetryClass::Fixed, .fixed = d}; }

}  // namespace

bool is_transient_server(const ServerError& e) {
  const auto code = static_cast<unsigned>(e.code);
  const bool listed = code <= 21 && ((kTransientCodes >> code) & 1u) != 0;
  return listed || e.status >= 500 || e.status == kTooManyRequests;
}

RetryPlan classify_retry(const CoreError& error, std::uint32_t attempts) {
  using Kind = CoreError::Kind;
  switch (error.kind()) {
    case Kind::FileChanged:
      return fixed(seconds(2));
    case Kind::FileInUse: {
      // 5 s doubling per failure, at most 300 s.
      const std::uint64_t s = std::uint64_t{5} << std::min<std::uint32_t>(attempts, 10);
      return fixed(seconds(std::min<std::uint64_t>(s, 300)));
    }
    case Kind::Cancelled:
      return fixed(seconds(1));
    case Kind::Network:
      return {.cls = RetryClass::Backoff};
    case Kind::Server:
      if (is_transient_server(*error.server_error())) return {.cls = RetryClass::Backoff};
      break;
    case Kind::Io:
      if (transient_io(*error.io_error())) return {.cls = RetryClass::Backoff};
      break;
    case Kind::Database:
      if (transient_database(*error.db_error())) return {.cls = RetryClass::Backoff};
      break;
    default:
      break;
  }
  return {.cls = RetryClass::Park, .fixed = kParkingDelay};
}

RetryDelay backoff_delay(std::uint64_t base_ns, std::uint64_t cap_ns, std::uint32_t attempts,
                         std::optional<std::uint32_t> retry_after,
                         const RandomBelow& random_below) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const unsigned shift = std::min<std::uint32_t>(attempts, 32);
  const unsigned __int128 scaled = static_cast<unsigned __int128>(base_ns) << shift;
  const unsigned __int128 ceiling = std::min<unsigned __int128>(scaled, cap_ns);
  const std::uint64_t d = ceiling > kMax ? kMax : static_cast<std::uint64_t>(ceiling);
  const std::uint64_t n = d == kMax ? kMax : d + 1;
  const RetryDelay jitter(random_below(n));
  const RetryDelay floor = retry_after ? RetryDelay(seconds(*retry_after)) : RetryDelay(0);
  return std::max(jitter, floor);
}

RetryDelay retry_delay_with(const CoreError& error, std::uint32_t attempts, std::uint64_t base_ns,
                            std::uint64_t cap_ns, const RandomBelow& random_below) {
  const RetryPlan plan = classify_retry(error, attempts);
  if (plan.cls != RetryClass::Backoff) return plan.fixed;
  std::optional<std::uint32_t> retry_after;
  if (const auto* s = error.server_error()) retry_after = s->retry_after;
  return backoff_delay(base_ns, cap_ns, attempts, retry_after, random_below);
}

std::int64_t delay_micros(RetryDelay d) {
  // The count is unsigned nanoseconds, so micros fit: at most 1.8e16.
  return static_cast<std::int64_t>(d.count() / 1000);
}

Micros micros_after(Micros now, std::int64_t d_micros) {
  constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
  // Only a positive now can overflow (a clock before 1970 gives a negative one).
  return now > 0 && d_micros > kMaxI64 - now ? kMaxI64 : now + d_micros;
}

}  // namespace zimbrel::core
