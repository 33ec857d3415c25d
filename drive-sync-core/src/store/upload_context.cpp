#include "store/upload_context.hpp"

#include "store/items.hpp"

namespace zimbrel::core::store {

Result<void> revert_uploading_state(StateDb& db, std::int64_t item_id) {
  Tx tx = db.lock();
  auto item = load_item(tx.connection(), item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item || (*item)->local_state != LocalState::Uploading) return {};
  return set_item_local_state(tx.connection(), item_id, LocalState::Dirty);
}

}  // namespace zimbrel::core::store
