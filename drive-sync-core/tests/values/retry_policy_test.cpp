/*
 * Pins when failed work is tried again. classify_retry sorts an error into backoff, fixed or
 * parked, and retry_delay_with turns the error and the number of attempts into a wait. The source
 * of jitter is a function argument, so the tests replace chance with a known value and compare
 * exact delays. backoff_delay is also tested alone for its ceiling, and delay_micros and
 * micros_after carry a delay in nanoseconds over to a point in time in microseconds.
 */
#include "values/retry_policy.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

namespace zimbrel::core::store {
namespace {

using std::chrono::seconds;

// Delays are plain counts of nanoseconds, the unit in which base, cap and jitter are passed.
constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kBase = 1 * kSecond;
constexpr std::uint64_t kCap = 300 * kSecond;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Code and status are set separately so that a case can make them disagree, such as NotFound with
// 500, and show which one decides.
CoreError server_error(ErrorCode code, std::uint16_t status,
                       std::optional<std::uint32_t> retry_after = {}) {
  return CoreError::server(
      {.status = status, .code = code, .message = "m", .retry_after = retry_after});
}

// The largest value the jitter can take, so the delay shows the ceiling.
std::uint64_t top(std::uint64_t n) { return n == 0 ? kMax : n - 1; }
// The smallest draw, so the delay shows its floor: zero, or the Retry-After when there is one.
std::uint64_t bottom(std::uint64_t) { return 0; }

// The draw gets the ceiling plus one and returns one less, which is the ceiling itself. With 2
// attempts the ceiling is 4 s, n is 4'000'000'001 and the delay is exactly 4 s.
RetryDelay delay_at_top(const CoreError& e, std::uint32_t attempts) {
  return retry_delay_with(e, attempts, kBase, kCap, top);
}

// For a server error, either the code or the status is enough for a backoff: ChunkUnavailable
// backs off even with 404, and NotFound does with 500. NotFound with 404 has neither and is
// parked.
TEST(RetryPolicyTest, ClassifiesEveryKind) {
  const struct {
    const char* name;
    CoreError error;
    RetryClass cls;
  } cases[] = {
      {"network", CoreError::network("down"), RetryClass::Backoff},
      {"chunk unavailable", server_error(ErrorCode::ChunkUnavailable, 404), RetryClass::Backoff},
      {"rate limited", server_error(ErrorCode::RateLimited, 429), RetryClass::Backoff},
      {"internal", server_error(ErrorCode::Internal, 400), RetryClass::Backoff},
      {"unavailable", server_error(ErrorCode::Unavailable, 400), RetryClass::Backoff},
      {"unknown code, 503", server_error(ErrorCode::Unknown, 503), RetryClass::Backoff},
      {"not found, 500", server_error(ErrorCode::NotFound, 500), RetryClass::Backoff},
      {"not found, 404", server_error(ErrorCode::NotFound, 404), RetryClass::Park},
      // A 429 or 503 whose body could not be read (or said anything else) still asks to wait.
      {"unknown code, 429", server_error(ErrorCode::Unknown, 429), RetryClass::Backoff},
      {"validation, 429", server_error(ErrorCode::ValidationError, 429), RetryClass::Backoff},
      {"forbidden, 503", server_error(ErrorCode::Forbidden, 503), RetryClass::Backoff},
      {"unknown code, 428", server_error(ErrorCode::Unknown, 428), RetryClass::Park},
      {"file too large", server_error(ErrorCode::FileTooLarge, 413), RetryClass::Park},
      {"validation", server_error(ErrorCode::ValidationError, 400), RetryClass::Park},
      {"EAGAIN", CoreError::io_errno(EAGAIN), RetryClass::Backoff},
      {"ETIMEDOUT", CoreError::io_errno(ETIMEDOUT), RetryClass::Backoff},
      {"EINTR", CoreError::io_errno(EINTR), RetryClass::Backoff},
      {"would block", CoreError::io(IoError::from_kind(std::errc::operation_would_block)),
       RetryClass::Backoff},
      // A full disk or quota is freed by the user: retried, never parked for hours.
      {"ENOSPC", CoreError::io_errno(ENOSPC), RetryClass::Backoff},
      {"EDQUOT", CoreError::io_errno(EDQUOT), RetryClass::Backoff},
      {"ENOENT", CoreError::io_errno(ENOENT), RetryClass::Park},
      {"EACCES", CoreError::io_errno(EACCES), RetryClass::Park},
      // The state database full, or held by another process, frees up by itself.
      {"database busy", CoreError::database({.code = 5, .extended_code = 5, .message = "busy"}),
       RetryClass::Backoff},
      {"database locked", CoreError::database({.code = 6, .extended_code = 6, .message = "l"}),
       RetryClass::Backoff},
      {"database full", CoreError::database({.code = 13, .extended_code = 13, .message = "f"}),
       RetryClass::Backoff},
      {"database constraint",
       CoreError::database({.code = 19, .extended_code = 2067, .message = "unique"}),
       RetryClass::Park},
      {"protocol", CoreError::protocol("x"), RetryClass::Park},
      {"invalid input", CoreError::invalid_input("x"), RetryClass::Park},
      {"not found", CoreError::not_found("x"), RetryClass::Park},
      {"secret store", CoreError::secret_store("x"), RetryClass::Park},
      {"platform adapter", CoreError::platform_adapter("x"), RetryClass::Park},
      {"hash mismatch", CoreError::content_hash_mismatch("x"), RetryClass::Park},
      {"not engine process", CoreError::not_engine_process(), RetryClass::Park},
      {"file changed", CoreError::file_changed(), RetryClass::Fixed},
      {"file in use", CoreError::file_in_use(), RetryClass::Fixed},
      {"cancelled", CoreError::cancelled(), RetryClass::Fixed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify_retry(c.error, 0).cls, c.cls);
    // Parked work waits 21600 s, six hours. That is far above kCap, so the cap must not be applied
    // to this class.
    if (c.cls == RetryClass::Park) {
      EXPECT_EQ(delay_at_top(c.error, 3), seconds(21600));
    }
  }
}

// A file in use starts at 5 s and doubles with each attempt: 5 s shifted by 5 is 160 s, and by 6
// would be 320 s, cut to 300 s. The other two still wait 2 s and 1 s after seven attempts.
TEST(RetryPolicyTest, FixedDelays) {
  const struct {
    CoreError error;
    std::uint32_t attempts;
    // This member hides the chrono name inside the struct alone; in the loop below, seconds( ) is
    // still the chrono type.
    std::uint64_t seconds;
  } cases[] = {
      {CoreError::file_changed(), 7, 2},
      {CoreError::cancelled(), 7, 1},
      {CoreError::file_in_use(), 0, 5},
      {CoreError::file_in_use(), 1, 10},
      {CoreError::file_in_use(), 3, 40},
      {CoreError::file_in_use(), 5, 160},
      {CoreError::file_in_use(), 6, 300},
      {CoreError::file_in_use(), 20, 300},
      {CoreError::file_in_use(), UINT32_MAX, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.text() + " attempts " + std::to_string(c.attempts));
    EXPECT_EQ(delay_at_top(c.error, c.attempts), seconds(c.seconds));
  }
}

TEST(RetryPolicyTest, BackoffCeilingDoublesUpToTheCap) {
  // The index is the number of attempts: 1 s shifted by 8 is 256 s, and by 9 would be 512 s, cut
  // to the 300 s cap.
  const std::uint64_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (std::uint32_t attempts = 0; attempts < std::size(expected); ++attempts) {
    SCOPED_TRACE(attempts);
    EXPECT_EQ(delay_at_top(CoreError::network("x"), attempts), seconds(expected[attempts]));
    // The jitter covers the whole span from zero to the ceiling, which spreads out clients that
    // failed at the same moment.
    EXPECT_EQ(retry_delay_with(CoreError::network("x"), attempts, kBase, kCap, bottom),
              RetryDelay(0));
  }
  // Shifting a 64-bit value by 64 or more is undefined in C++, so a huge count has to be bounded
  // before it is used as a shift.
  EXPECT_EQ(delay_at_top(CoreError::network("x"), UINT32_MAX), seconds(300));
}

// The draw is asked for a value below n, and n is the ceiling plus one so that the ceiling can be
// drawn too.
TEST(RetryPolicyTest, JitterIsDrawnModuloCeilingPlusOne) {
  std::vector<std::uint64_t> asked;
  // The drawn value is used as it is: with a base of 0, n is 1, yet 123 still comes back. A jitter
  // function must therefore keep below n itself.
  auto record = [&](std::uint64_t n) {
    asked.push_back(n);
    return std::uint64_t{123};
  };
  EXPECT_EQ(backoff_delay(kBase, kCap, 2, std::nullopt, record), RetryDelay(123));
  // The ceiling is already the largest count, and adding one would wrap to 0, so n stays at kMax.
  EXPECT_EQ(backoff_delay(kMax, kMax, 40, std::nullopt, record), RetryDelay(123));
  // base << 32 overflows 64 bits: the ceiling stops at the largest count, n saturates.
  EXPECT_EQ(backoff_delay(std::uint64_t{1} << 40, kMax, 32, std::nullopt, record), RetryDelay(123));
  // A base of 0 gives a ceiling of 0 and n = 1, so a draw that takes a remainder by n does not
  // divide by zero.
  EXPECT_EQ(backoff_delay(0, kCap, 5, std::nullopt, record), RetryDelay(123));
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{4 * kSecond + 1, kMax, kMax, 1}));
}

// The wait is the larger of the drawn delay and the Retry-After, so jitter can lengthen what the
// server asked for but not shorten it.
TEST(RetryPolicyTest, RetryAfterIsTheFloor) {
  const CoreError limited = server_error(ErrorCode::RateLimited, 429, 120);
  // Attempts 0: the jitter is at most 1 s, so the delay is exactly the Retry-After.
  EXPECT_EQ(delay_at_top(limited, 0), seconds(120));
  EXPECT_EQ(retry_delay_with(limited, 0, kBase, kCap, bottom), seconds(120));
  // Attempts 9: between 120 s and the 300 s ceiling.
  EXPECT_EQ(retry_delay_with(limited, 9, kBase, kCap, bottom), seconds(120));
  EXPECT_EQ(delay_at_top(limited, 9), seconds(300));
  // Above the cap, Retry-After still wins.
  EXPECT_EQ(delay_at_top(server_error(ErrorCode::Unavailable, 503, 21600), 9), seconds(21600));
  // A Retry-After on a parked error changes nothing.
  EXPECT_EQ(delay_at_top(server_error(ErrorCode::NotFound, 404, 5), 0), seconds(21600));
}

// The largest count divided by 1000 is about 1.8e16, which fits a signed 64-bit integer, so the
// last case needs no saturation.
TEST(RetryPolicyTest, DelayMicrosTruncatesNanoseconds) {
  EXPECT_EQ(delay_micros(RetryDelay(1999)), 1);
  EXPECT_EQ(delay_micros(seconds(21600)), 21'600'000'000);
  EXPECT_EQ(delay_micros(RetryDelay(kMax)), static_cast<std::int64_t>(kMax / 1000));
}

// A clock before 1970 gives a negative now: the sum cannot overflow then and must not be taken
// for an overflow (a row deferred by a second would otherwise wait for ever).
TEST(RetryPolicyTest, TimeAfterADelaySaturatesOnlyOnOverflow) {
  constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
  // The limit is the largest 64-bit value, not MAX_MICROS. From 0 the longest delay lands exactly
  // on it, from 1 it would pass it by one and is held there, and from MIN_MICROS the sum has room
  // and stays exact.
  const struct {
    Micros now;
    std::int64_t delay;
    Micros expected;
  } cases[] = {
      {1'700'000'000'000'000, 1'000'000, 1'700'000'001'000'000},
      {MAX_MICROS, kMaxI64, kMaxI64},
      {1, kMaxI64, kMaxI64},
      {0, kMaxI64, kMaxI64},
      {-1'000'000, 1'000'000, 0},
      {MIN_MICROS, 1'000'000, MIN_MICROS + 1'000'000},
      {MIN_MICROS, kMaxI64, kMaxI64 + MIN_MICROS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.now) + " + " + std::to_string(c.delay));
    EXPECT_EQ(micros_after(c.now, c.delay), c.expected);
  }
}

}  // namespace
}  // namespace zimbrel::core::store
