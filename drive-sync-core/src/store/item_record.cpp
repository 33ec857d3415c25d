/*
 * Builds the Item of a stored row in an order that matters: the walk supplies the path and pin
 * that the view is built from, and the staged edit goes last because it works on the finished
 * Item.
 */
#include "store/item_record.hpp"

#include "engine/item_view.hpp"
#include "store/item_path.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::store {

Result<Item> item_record(const policy::PolicyHolder& policy, Connection& conn, const ItemRow& row,
                         bool space_writable) {
  auto walked = item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  Item item =
      engine::build_item_view(policy, row, space_writable, std::move(walked->path), walked->pin);
  if (auto staged = apply_staged_edit(conn, item); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return item;
}

}  // namespace zimbrel::core::store
