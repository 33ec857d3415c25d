#include "engine/base/item_record.hpp"

#include "engine/base/item_view.hpp"
#include "store/item_path.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::store {

Result<Item> item_record(const api::EngineShared& shared, Connection& conn, const ItemRow& row,
                         const SpaceRow& space) {
  auto walked = item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return item_record(shared, conn, row, space, std::move(*walked));
}

Result<Item> item_record(const api::EngineShared& shared, Connection& conn, const ItemRow& row,
                         const SpaceRow& space, ItemPathAndPin walked) {
  Item item = engine::build_item_view(shared, row, space, std::move(walked.path), walked.pin);
  if (auto staged = apply_staged_edit(conn, item); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return item;
}

Item new_item_record(const api::EngineShared& shared, const ItemRow& row, const SpaceRow& space,
                     ItemPathAndPin walked) {
  return engine::build_item_view(shared, row, space, std::move(walked.path), walked.pin);
}

}  // namespace zimbrel::core::store
