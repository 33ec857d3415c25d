/*
 * Keeps the book of a repeated full pass in PassRetry. A failure sets the due time and lengthens
 * the next backoff; taking the pass clears the due time alone, so the failure count and the owed
 * scan last until a pass settles. Database errors also arrive through the wake's database_failed
 * flag, cleared when it is turned into an owed pass.
 */
#include "engine/loop/pass_retry.hpp"

#include <algorithm>
#include <limits>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/engine_seams.hpp"
#include "remote/backoff.hpp"

namespace zimbrel::core::engine {
namespace {

void owe(PassRetry& owed, const EngineContext& context, std::optional<std::uint32_t> retry_after,
         bool scan) {
  // Merged before the early return, so a database error still adds its scan to a pass already
  // owed.
  owed.scan = owed.scan || scan;
  if (owed.due) return;
  const RetryDelay delay = normal_backoff(*context.shared, owed.failures, retry_after);
  // Capped so that the cast to a signed count cannot make a huge delay negative.
  const auto nanos = std::min<std::uint64_t>(
      delay.count(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  owed.due = remote::saturating_add(engine_clock(*context.shared).now(),
                                    std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
  if (owed.failures < std::numeric_limits<std::uint32_t>::max()) ++owed.failures;
}

}  // namespace

void owe_pass(PassRetry& owed, const EngineContext& context, const CoreError& error) {
  if (error.kind() == CoreError::Kind::Cancelled) return;
  std::optional<std::uint32_t> retry_after;
  if (const ServerError* server = error.server_error()) retry_after = server->retry_after;
  owe(owed, context, retry_after, error.kind() == CoreError::Kind::Database);
}

void owe_pass_for_database(PassRetry& owed, const EngineContext& context) {
  if (context.wake->database_failed.exchange(false)) owe(owed, context, std::nullopt, true);
}

bool waiting_for_database(PassRetry& owed, const EngineContext& context) {
  owe_pass_for_database(owed, context);
  return owed.scan && owed.due.has_value();
}

bool take_owed_pass(PassRetry& owed, const EngineContext& context) {
  if (!owed.due || engine_clock(*context.shared).now() < *owed.due) return false;
  owed.due.reset();
  return true;
}

void pass_settled(PassRetry& owed, const EngineContext& context, bool scanned) {
  // Only read here: the flag stays set for owe_pass_for_database to turn into a new pass.
  if (context.wake->database_failed.load()) return;
  if (owed.scan && !scanned) {
    owed.due = engine_clock(*context.shared).now();
    return;
  }
  owed = PassRetry{};
}

}  // namespace zimbrel::core::engine
