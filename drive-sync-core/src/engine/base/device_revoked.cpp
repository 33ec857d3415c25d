/*
 * Stops a whole engine once its device is no longer accepted, recording the reason before anything
 * is woken.
 */
#include "engine/base/device_revoked.hpp"

#include "store/settings.hpp"

namespace zimbrel::core::engine {

void handle_device_revoked(const EngineContext& context, bool unlinked) {
  TransferWake& wake = *context.wake;
  // The exchange lets exactly one of several concurrent callers past.
  if (wake.stopped.exchange(true, std::memory_order_acq_rel)) return;
  {
    // This scope ends the transaction's lock before the callback and the event sink run.
    store::Tx tx = context.shared->db->lock();
    (void)store::set_meta(tx.connection(), "revoked", "1");
  }
  if (context.on_revoked) context.on_revoked();
  const std::string_view text = unlinked ? kUnlinkedText : kRefusedText;
  set_last_error(wake, std::string(text));
  auto sink = context.shared->events->current();
  sink->problem(context.shared->connection_id,
                unlinked ? events::ProblemKind::DeviceRevoked : events::ProblemKind::Unauthorized,
                text);
  sink.reset();
  common::Shutdown shutdown = context.shutdown;  // a handle onto the engine's one signal
  shutdown.fire();
  // Last, so that woken workers already find the stop flag and the Shutdown set.
  wake_workers(wake);
}

}  // namespace zimbrel::core::engine
