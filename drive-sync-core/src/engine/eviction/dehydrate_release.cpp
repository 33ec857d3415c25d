#include "engine/eviction/dehydrate_release.hpp"

#include "store/run_statement.hpp"

namespace zimbrel::core::store {
namespace {

constexpr std::string_view kClearDelay =
    "UPDATE queue_dehydrate SET not_before=0 WHERE item_id=?1 AND cancelled=0";

}  // namespace

void clear_dehydrate_delay(const engine::EngineContext& context, std::int64_t item_id) {
  Result<std::int64_t> changed = 0;
  {
    Tx tx = context.shared->db->lock();
    changed = run_statement(tx.connection(), kClearDelay, item_id);
  }
  if (changed && *changed > 0) {
    context.wake->dehydrate_requested.store(true, std::memory_order_release);
  }
}

}  // namespace zimbrel::core::store
