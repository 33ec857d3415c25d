/*
 * Sorts failures into connection state and works out how long failed work waits. Reporting changes
 * the flags and last error in TransferWake, which the tasks share; the delay functions change none
 * of these and only draw on the RemoteClient's settings and randomness.
 */
#include "engine/base/engine_error_report.hpp"

#include "engine/base/device_revoked.hpp"
#include "remote/client.hpp"

namespace zimbrel::core::engine {
namespace {

// A negative duration becomes 0; cast directly, it would wrap to a huge unsigned delay.
std::uint64_t nanos_of(std::chrono::nanoseconds d) {
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
}

}  // namespace

bool report_engine_error(const EngineContext& context, const CoreError& error,
                         std::optional<std::int64_t> item) {
  TransferWake& wake = *context.wake;
  switch (error.kind()) {
    case CoreError::Kind::Server: {
      const ErrorCode code = error.server_error()->code;
      if (code == ErrorCode::Unauthorized || code == ErrorCode::DeviceRevoked) {
        handle_device_revoked(context, code == ErrorCode::DeviceRevoked);
        return true;
      }
      break;
    }
    case CoreError::Kind::Network: {
      // fetch_add returns the count before this failure: the first gets 0 and leaves silently, the
      // second gets 1 and goes on to the offline flag.
      if (wake.network_failures.fetch_add(1, std::memory_order_acq_rel) == 0) return false;
      // Of concurrent failures exactly one finds the flag clear.
      if (!wake.offline.exchange(true, std::memory_order_acq_rel)) {
        auto sink = context.shared->events->current();
        sink->problem(context.shared->connection_id, events::ProblemKind::Offline, kOfflineText);
      }
      return false;
    }
    case CoreError::Kind::Cancelled:
      return false;
    case CoreError::Kind::Database:
      // Raised in addition to the last error: the break leads on to set_last_error below.
      wake.database_failed.store(true, std::memory_order_release);
      break;
    default:
      break;
  }
  // Network failures and cancellations have returned by now, so neither replaces an earlier error
  // text.
  set_last_error(wake, error.text(), item);
  return false;
}

RetryDelay retry_delay(const EngineShared& shared, const CoreError& error, std::uint32_t attempts) {
  const remote::RemoteClient& client = *shared.remote;
  return retry_delay_with(error, attempts, nanos_of(client.retry_base()),
                          nanos_of(client.retry_max()),
                          [&client](std::uint64_t n) { return client.backoff_random(n); });
}

// Skips the classification by error that retry_delay makes, so the caller passes any server-given
// wait itself.
RetryDelay normal_backoff(const EngineShared& shared, std::uint32_t attempts,
                          std::optional<std::uint32_t> retry_after) {
  const remote::RemoteClient& client = *shared.remote;
  return backoff_delay(nanos_of(client.retry_base()), nanos_of(client.retry_max()), attempts,
                       retry_after,
                       [&client](std::uint64_t n) { return client.backoff_random(n); });
}

}  // namespace zimbrel::core::engine
