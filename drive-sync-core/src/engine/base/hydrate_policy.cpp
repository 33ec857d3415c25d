/*
 * Decides for one item whether policy wants its content on disk, and requests the download if so.
 * The parent walk yields path and explicit pin, the given settings turn these into the effective
 * pin, and the same walk then feeds item_record.
 */
#include "engine/base/hydrate_policy.hpp"

#include "engine/base/item_record.hpp"
#include "store/download_queue.hpp"
#include "store/item_path.hpp"
#include "store/snapshot_rows.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {
namespace {

// A missing space is cached as an empty optional, so further items of that space cost no second
// query; errors are not cached.
Result<std::optional<store::SpaceRow>> space_of(store::Connection& conn, const Uuid& id,
                                                PolicyPageCache* page) {
  if (page == nullptr) return store::load_space(conn, id);
  if (auto known = page->spaces.find(id); known != page->spaces.end()) return known->second;
  auto space = store::load_space(conn, id);
  if (space) page->spaces.emplace(id, *space);
  return space;
}

}  // namespace

Result<std::optional<PolicyHydration>> hydrate_by_policy(const EngineShared& shared,
                                                         store::Connection& conn,
                                                         const store::ItemRow& row,
                                                         const policy::EvictionSettings& settings,
                                                         PolicyPageCache* page) {
  auto space = space_of(conn, row.space_id, page);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space || (*space)->removing || row.parent_id == store::kWaitingForParent) {
    return std::optional<PolicyHydration>();
  }
  // One walk serves both the record and the effective pin.
  auto walked =
      page != nullptr ? page->paths.walk(conn, row) : store::item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(std::move(walked.error()));
  const bool is_file = row.kind == store::ItemKind::File;
  // Resolved before item_record, which takes walked's path away.
  const store::Pin pin =
      policy::resolve_effective_pin(settings, walked->pin, walked->path, is_file, row.size);
  auto item = item_record(shared, conn, row, **space, std::move(*walked));
  if (!item) return std::unexpected(std::move(item.error()));

  PolicyHydration result{.item = std::move(*item)};
  // item_record resolved the pin with the engine's current settings; the caller's settings win
  // here.
  result.item.effective_pin = pin;
  // An empty file has no content to fetch, so it stays a placeholder without a request.
  if (is_file && pin == store::Pin::AlwaysLocal && row.size != 0 &&
      row.local_state == store::LocalState::Placeholder) {
    auto queued = store::download_queued(conn, row.id);
    if (!queued) return std::unexpected(std::move(queued.error()));
    // A row already queued keeps its entry, and requested stays false.
    if (!*queued) {
      if (auto requested = store::request_download(conn, row.id, store::kPolicyPriority);
          !requested) {
        return std::unexpected(std::move(requested.error()));
      }
      result.requested = true;
    }
  }
  return std::optional<PolicyHydration>(std::move(result));
}

}  // namespace zimbrel::core::engine
