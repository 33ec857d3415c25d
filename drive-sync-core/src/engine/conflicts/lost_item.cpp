/*
 * Walks a lost item depth first, saving staged edits before anything is forgotten or restored.
 * Children are finished before their folder, so a folder without a node is forgotten only after
 * the edits below it were kept. The first error stops the whole walk.
 */
#include "engine/conflicts/lost_item.hpp"

#include "engine/conflicts/forget_subtree.hpp"
#include "engine/conflicts/restore_item.hpp"
#include "engine/conflicts/save_staged.hpp"
#include "files/tree_modes.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::engine {

Result<void> handle_lost_item(const EngineShared& engine, store::Connection& conn,
                              const store::SpaceRow& space, const store::ItemRow& item,
                              events::ItemChangeList& changes, std::uint32_t depth) {
  if (depth > files::kMaxTreeDepth) {
    return fail(CoreError::invalid_input("folder nesting too deep"));
  }
  if (item.kind == store::ItemKind::Folder) {
    std::int64_t after = 0;
    for (;;) {
      auto page = store::list_children_page(conn, item.id, after, kLostChildPage);
      if (!page) return std::unexpected(std::move(page.error()));
      if (page->empty()) break;
      for (const store::ItemRow& child : *page) {
        auto handled = handle_lost_item(engine, conn, space, child, changes, depth + 1);
        if (!handled) return handled;
      }
      // Paging continues from the last id seen, not from an offset, because handling a child may
      // delete its row; an offset would then skip siblings. The page is held in memory, so its
      // last id outlives that row.
      after = page->back().id;
    }
  }

  auto path = store::item_path(conn, item.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto staged = store::load_staged(conn, item.id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  if (*staged) {
    if (auto dropped = store::delete_staged(conn, item.id); !dropped) return dropped;
    // The id is passed on only for an item with a node; a row without one is forgotten just below.
    const auto known = item.node_id ? std::optional<std::int64_t>(item.id) : std::nullopt;
    auto saved = save_staged_change(engine, conn, space, known, *path, **staged, changes);
    if (!saved) return saved;
  }

  if (!item.node_id) return forget_item_subtree(engine, conn, space, item, changes);
  if (item.kind == store::ItemKind::File && store::has_local_changes(item.local_state)) {
    return restore_item(engine, conn, space, item, true, changes);
  }
  return {};
}

}  // namespace zimbrel::core::engine
