#pragma once

#include <chrono>
#include <variant>

#include "engine/base/engine_context.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// The row's work is finished (or parked by the job itself).
struct UploadDone {};
// Try again after `after`; not a failure.
struct UploadDefer {
  std::chrono::nanoseconds after{0};
};
// What an upload job returns: done, deferred, or the failure of the attempt.
using UploadOutcome = std::variant<UploadDone, UploadDefer, CoreError>;

// Done, or the failure of the step that finished the row.
inline UploadOutcome outcome_of(Result<void> done) {
  if (!done) return std::move(done.error());
  return UploadDone{};
}

// What the upload worker does after an outcome: go on, stop (the device was revoked or refused;
// the row is left exactly as it was), or go on after a rest (`refused`: the database refused the
// write, so the row is still due as it was; engine::RefusedOutcomes).
struct RecordedUpload {
  bool stop = false;
  bool refused = false;
};

// Writes the outcome of the job that ran `row` into the row, guarded by its id and key, and
// reports what the failure means for the connection. Unless it stops, wakes the download worker.
// Takes the StateDb lock only for its statement.
RecordedUpload record_upload_outcome(const EngineContext& context, const store::QueueUploadRow& row,
                                     const UploadOutcome& outcome);

}  // namespace zimbrel::core::engine
