/*
 * Computes when a failed queue row is due again and stores that through the caller's statement.
 * The delay and text are prepared before the lock is taken, to hold it briefly.
 */
#include "engine/base/queue_failure.hpp"

#include <string>

#include "engine/base/engine_error_report.hpp"
#include "engine/base/local_time.hpp"
#include "store/upload_queue.hpp"
#include "values/retry_policy.hpp"
#include "values/text_cut.hpp"

namespace zimbrel::core::engine {

bool record_queue_failure(const EngineShared& shared, const CoreError& error,
                          std::uint32_t attempts, const QueueFailureWrite& write) {
  const RetryDelay delay = retry_delay(shared, error, attempts);
  const std::string text = error.text();
  store::Tx tx = shared.db->lock();
  // The clock is read under the lock, so time spent waiting for it does not shorten the delay.
  const Micros not_before = micros_after(engine_now_micros(shared), delay_micros(delay));
  return write(tx.connection(), not_before, cut_at_char_boundary(text, store::kLastErrorBytes))
      .has_value();
}

}  // namespace zimbrel::core::engine
