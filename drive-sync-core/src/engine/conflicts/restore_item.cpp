/*
 * Resets an item to what the server has, first in its rows, then on disk through the adapter, then
 * by asking for content where a file needs it. The row is read again after the reset, so the
 * record handed to the adapter and later to the change list reflects the new state, while the
 * caller's `row` keeps the old one.
 */
#include "engine/conflicts/restore_item.hpp"

#include <fmt/format.h>

#include "engine/base/engine_shared.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "store/download_queue.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

Result<void> restore_item(const EngineShared& engine, store::Connection& conn,
                          const store::SpaceRow& space, const store::ItemRow& row, bool refetch,
                          events::ItemChangeList& changes) {
  const bool is_file = row.kind == store::ItemKind::File;
  if (auto dropped = store::delete_upload_ops(conn, row.id, false); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }
  if (auto forgotten = store::delete_item_chunks(conn, row.id); !forgotten) return forgotten;
  if (is_file) {
    // Must precede the reload below, or the adapter would be given a record with the old local
    // state.
    auto set = store::set_item_local_state(conn, row.id, store::LocalState::Placeholder);
    if (!set) return set;
  }
  auto loaded = store::load_item(conn, row.id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return fail(CoreError::not_found(fmt::format("item {}", row.id)));
  auto item = item_record(engine, conn, **loaded, space);
  if (!item) return std::unexpected(std::move(item.error()));

  if (auto made = engine.adapter->materialize_item(*item); !made) return made;
  if (auto refreshed = refresh_local_stat(engine, conn, *item); !refreshed) return refreshed;

  if (is_file && (*loaded)->size > 0) {
    // Uses the caller's copy, because the stored state is Placeholder by now. A Hydrated file is
    // thus fetched at user priority even with `refetch` false; a former Placeholder without
    // `refetch` is fetched only when pinned AlwaysLocal.
    const bool held_content = row.local_state != store::LocalState::Placeholder;
    if (held_content || refetch) {
      auto asked = store::request_download(conn, row.id, store::kUserPriority);
      if (!asked) return asked;
    } else if (item->effective_pin == store::Pin::AlwaysLocal) {
      auto asked = store::request_download(conn, row.id, store::kPolicyPriority);
      if (!asked) return asked;
    }
  } else if (is_file) {
    // The placeholder of an empty file already is the whole file.
    auto set = store::set_item_local_state(conn, row.id, store::LocalState::Hydrated);
    if (!set) return set;
    // The record was built while the row said Placeholder, so it is corrected by hand before it is
    // pushed.
    item->local_state = store::LocalState::Hydrated;
  }
  events::push_item_change(changes, events::ItemChanged{.item = std::move(*item)});
  return {};
}

}  // namespace zimbrel::core::engine
