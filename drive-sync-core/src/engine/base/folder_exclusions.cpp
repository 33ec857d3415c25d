/*
 * Brings the stored items in line with a changed folder selection, and does nothing when the
 * applied generation already equals the current one. The generation and its settings are read
 * together under one lock, then carried through the whole walk. Each page is read and queued in
 * one transaction, which returns a Page; the adapter calls for its items follow once the lock is
 * free. Only a walk that reaches the end of the items records the generation, so an interrupted
 * one starts over from the first item.
 */
#include "engine/base/folder_exclusions.hpp"

#include <memory>
#include <vector>

#include "engine/base/hydrate_policy.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/dehydrate_queue.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr std::int64_t kWaitingForParent = -1;

// The walk of one page: whether it is over, the page's items for the adapter, the last id.
struct Page {
  bool done = false;
  std::vector<store::Item> items;
  std::int64_t last_id = 0;
};

Result<bool> queue_if_excluded(store::Connection& conn, const policy::EvictionSettings& settings,
                               const store::ItemRow& row, std::int64_t generation) {
  if (row.kind != store::ItemKind::File || row.parent_id == kWaitingForParent) return false;
  // Without content on the server or on disk there is nothing to free. A row with size 0 but
  // local_size 5 goes on.
  if (row.size == 0 && row.local_size.value_or(0) == 0) return false;
  auto path = store::item_path(conn, row.id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (!policy::under_excluded_folder(settings.folders, *path)) return false;
  // A placeholder is queued only when has_pending_work reports something for it.
  if (row.local_state == store::LocalState::Placeholder) {
    auto pending = store::has_pending_work(conn, row.id);
    if (!pending) return std::unexpected(std::move(pending.error()));
    if (!*pending) return false;
  }
  if (auto queued = store::queue_dehydrate(conn, row.id, generation); !queued) {
    return std::unexpected(std::move(queued.error()));
  }
  return true;
}

Result<Page> walk_page(EngineShared& engine, store::Connection& conn,
                       const policy::EvictionSettings& settings, std::int64_t generation,
                       std::int64_t after) {
  Page page;
  auto current = store::folder_generation(conn);
  if (!current) return std::unexpected(std::move(current.error()));
  // Checked in the page's own transaction. If the walk runs for 7 and the store now says 8, it
  // ends without recording 7, so applied still differs from 8 and a later pass runs.
  if (*current != generation) {
    page.done = true;
    return page;
  }
  auto rows = store::items_page(conn, after);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // No rows after the last id means that every page went through.
  if (rows->empty()) {
    auto written =
        store::set_setting(conn, store::kFolderGenerationAppliedKey, std::to_string(generation));
    if (!written) return std::unexpected(std::move(written.error()));
    page.done = true;
    return page;
  }
  for (const store::ItemRow& row : *rows) {
    auto hydrated = hydrate_by_policy(engine, conn, row, settings);
    if (!hydrated) return std::unexpected(std::move(hydrated.error()));
    if (*hydrated) page.items.push_back(std::move((*hydrated)->item));
    if (auto queued = queue_if_excluded(conn, settings, row, generation); !queued) {
      return std::unexpected(std::move(queued.error()));
    }
  }
  page.last_id = rows->back().id;
  return page;
}

}  // namespace

Result<bool> apply_folder_exclusions(EngineShared& engine, const common::Shutdown& stop) {
  std::int64_t generation = 0;
  std::shared_ptr<const policy::EvictionSettings> settings;
  {
    store::Tx tx = engine.db->lock();
    auto fg = store::folder_generation(tx.connection());
    if (!fg) return std::unexpected(std::move(fg.error()));
    auto applied = store::folder_generation_applied(tx.connection());
    if (!applied) return std::unexpected(std::move(applied.error()));
    if (*applied == *fg) return false;
    auto loaded = policy::load_eviction_settings(tx.connection());
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    generation = *fg;
    settings = std::make_shared<const policy::EvictionSettings>(std::move(*loaded));
  }
  // The walk keeps its own reference, so a later replace cannot change the settings under it.
  engine.policy.replace(settings);
  for (std::int64_t after = 0;;) {
    // Left unapplied, the walk is made again by the next start's pass.
    if (stop.is_fired()) return fail(CoreError::cancelled());
    // The Tx ends with the lambda, which releases the lock before the adapter is called.
    auto page = [&] {
      store::Tx tx = engine.db->lock();
      return tx.immediate_transaction(
          [&] { return walk_page(engine, tx.connection(), *settings, generation, after); });
    }();
    if (!page) return std::unexpected(std::move(page.error()));
    if (page->done) return true;
    for (const store::Item& item : page->items) {
      if (stop.is_fired()) return fail(CoreError::cancelled());
      if (auto told = engine.adapter->pin_changed_item(item, item.effective_pin); !told) {
        return std::unexpected(std::move(told.error()));
      }
    }
    after = page->last_id;
  }
}

}  // namespace zimbrel::core::engine
