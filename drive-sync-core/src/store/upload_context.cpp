/*
 * Gathers the rows an upload job works from, and takes an item back out of the Uploading state.
 * load_upload_context keeps two outcomes apart: a failed statement is an error, while a missing
 * row is an empty optional.
 */
#include "store/upload_context.hpp"

#include "store/item_path.hpp"
#include "store/items.hpp"

namespace zimbrel::core::store {

Result<std::optional<UploadContext>> load_upload_context(Connection& conn, std::int64_t item_id) {
  using None = std::optional<UploadContext>;
  auto item = load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return None();
  auto space = load_space(conn, (*item)->space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space || !(*item)->parent_id) return None();
  auto parent = load_item(conn, *(*item)->parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent) return None();
  // Needs the item and parent rows intact, so it has to run before they are moved into the result.
  auto walked = item_path_and_pin(conn, **item, **parent);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return None(UploadContext{.item = std::move(**item),
                            .space = std::move(**space),
                            .parent = std::move(**parent),
                            .path = std::move(walked->path),
                            .pin = walked->pin});
}

Result<void> revert_uploading_state(StateDb& db, std::int64_t item_id) {
  Tx tx = db.lock();
  auto item = load_item(tx.connection(), item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  // Check and write share one lock, so an item that has already left Uploading is not forced back
  // to Dirty.
  if (!*item || (*item)->local_state != LocalState::Uploading) return {};
  return set_item_local_state(tx.connection(), item_id, LocalState::Dirty);
}

}  // namespace zimbrel::core::store
