/*
 * Turns a database row into an Item in two layers: the view built from row, space and parent walk,
 * then the staged edit laid over it. The overload without a walk makes one and passes it on, so
 * both give the same result. new_item_record stops after the first layer, so it reads no database
 * and returns no error.
 */
#include "engine/base/item_record.hpp"

#include "engine/base/item_view.hpp"
#include "store/item_path.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {

Result<store::Item> item_record(const EngineShared& shared, store::Connection& conn,
                                const store::ItemRow& row, const store::SpaceRow& space) {
  auto walked = store::item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  return item_record(shared, conn, row, space, std::move(*walked));
}

Result<store::Item> item_record(const EngineShared& shared, store::Connection& conn,
                                const store::ItemRow& row, const store::SpaceRow& space,
                                store::ItemPathAndPin walked) {
  store::Item item = build_item_view(shared, row, space, std::move(walked.path), walked.pin);
  // Comes last, because it works on the finished view.
  if (auto staged = store::apply_staged_edit(conn, item); !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  return item;
}

store::Item new_item_record(const EngineShared& shared, const store::ItemRow& row,
                            const store::SpaceRow& space, store::ItemPathAndPin walked) {
  return build_item_view(shared, row, space, std::move(walked.path), walked.pin);
}

}  // namespace zimbrel::core::engine
