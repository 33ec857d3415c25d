#include "engine/loop/pass_retry.hpp"

#include <algorithm>
#include <limits>

#include "engine/base/engine_error_report.hpp"
#include "remote/backoff.hpp"

namespace zimbrel::core::engine {
namespace {

void owe(RunLoop& loop, std::optional<std::uint32_t> retry_after, bool scan) {
  PassRetry& owed = loop.pass_retry;
  owed.scan = owed.scan || scan;
  if (owed.due) return;
  const RetryDelay delay = normal_backoff(*loop.context.shared, owed.failures, retry_after);
  const auto nanos = std::min<std::uint64_t>(
      delay.count(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  owed.due = remote::saturating_add(loop.clock.now(),
                                    std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
  if (owed.failures < std::numeric_limits<std::uint32_t>::max()) ++owed.failures;
}

}  // namespace

void owe_pass(RunLoop& loop, const CoreError& error) {
  if (error.kind() == CoreError::Kind::Cancelled) return;
  std::optional<std::uint32_t> retry_after;
  if (const ServerError* server = error.server_error()) retry_after = server->retry_after;
  owe(loop, retry_after, error.kind() == CoreError::Kind::Database);
}

void owe_pass_for_database(RunLoop& loop) {
  if (loop.context.wake->database_failed.exchange(false)) owe(loop, std::nullopt, true);
}

bool waiting_for_database(RunLoop& loop) {
  owe_pass_for_database(loop);
  return loop.pass_retry.scan && loop.pass_retry.due.has_value();
}

bool take_owed_pass(RunLoop& loop) {
  PassRetry& owed = loop.pass_retry;
  if (!owed.due || loop.clock.now() < *owed.due) return false;
  owed.due.reset();
  return true;
}

void pass_settled(RunLoop& loop, bool scanned) {
  PassRetry& owed = loop.pass_retry;
  if (loop.context.wake->database_failed.load()) return;
  if (owed.scan && !scanned) {
    owed.due = loop.clock.now();
    return;
  }
  owed = PassRetry{};
}

}  // namespace zimbrel::core::engine
