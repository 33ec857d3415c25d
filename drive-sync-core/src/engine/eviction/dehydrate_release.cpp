/*
 * Brings a put-off dehydrate row forward and signals the run loop.
 */
#include "engine/eviction/dehydrate_release.hpp"

#include "store/dehydrate_queue.hpp"

namespace zimbrel::core::engine {

void clear_dehydrate_delay(const EngineContext& context, std::int64_t item_id) {
  Result<bool> changed = false;
  {
    store::Tx tx = context.shared->db->lock();
    changed = store::make_dehydrate_row_due(tx.connection(), item_id);
  }
  // An error and a missing row both leave the flag alone; it is set after the lock is released.
  if (changed && *changed) {
    context.wake->dehydrate_requested.store(true, std::memory_order_release);
  }
}

}  // namespace zimbrel::core::engine
