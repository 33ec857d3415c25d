#include "engine/uploads/upload_outcome.hpp"

#include "engine/base/engine_error_report.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/queue_failure.hpp"
#include "engine/eviction/dehydrate_release.hpp"
#include "values/retry_policy.hpp"
#include "values/timestamp.hpp"

namespace zimbrel::core::engine {
namespace {

std::int64_t defer_micros(std::chrono::nanoseconds d) {
  return d.count() <= 0 ? 0 : d.count() / 1000;
}

events::ProblemKind parking_problem(const CoreError& e) {
  return e.server_code() == ErrorCode::FileTooLarge ? events::ProblemKind::FileTooLarge
                                                    : events::ProblemKind::ItemFailed;
}

// False when the database refused the write.
bool record_failure(const EngineContext& context, const store::QueueUploadRow& row,
                    const CoreError& error) {
  // The attempts as read, before this failure counts. A cancelled attempt waits as long but
  // counts no attempt.
  const bool written = record_queue_failure(
      *context.shared, error, row.attempts,
      [&](store::Connection& conn, Micros not_before, std::string_view last_error) {
        if (error.kind() == CoreError::Kind::Cancelled) {
          return store::defer_upload_row(conn, row.id, not_before, row.idem_key);
        }
        return store::record_upload_failure(conn, row.id, not_before, last_error, row.idem_key);
      });
  // Parking is decided by the kind of failure, not by the length of its delay: a transient
  // failure whose Retry-After happens to be six hours is not a parked item.
  if (classify_retry(error, row.attempts).cls == RetryClass::Park) {
    auto sink = context.shared->events->current();
    sink->problem(context.shared->connection_id, parking_problem(error), error.text());
  }
  return written;
}

}  // namespace

RecordedUpload record_upload_outcome(const EngineContext& context, const store::QueueUploadRow& row,
                                     const UploadOutcome& outcome) {
  TransferWake& wake = *context.wake;
  RecordedUpload recorded;
  if (std::holds_alternative<UploadDone>(outcome)) {
    transfer_done(wake, row.item_id, row.attempts);
    clear_dehydrate_delay(context, row.item_id);
  } else if (const auto* defer = std::get_if<UploadDefer>(&outcome)) {
    store::Tx tx = context.shared->db->lock();
    recorded.refused = !store::defer_upload_row(
        tx.connection(), row.id,
        micros_after(engine_now_micros(*context.shared), defer_micros(defer->after)), row.idem_key);
  } else {
    const CoreError& error = std::get<CoreError>(outcome);
    if (report_engine_error(context, error, row.item_id)) return {.stop = true};
    recorded.refused = !record_failure(context, row, error);
  }
  wake.download_wake.notify();
  return recorded;
}

}  // namespace zimbrel::core::engine
