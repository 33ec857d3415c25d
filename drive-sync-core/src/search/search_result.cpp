/*
 * Joins the server's hits to local items, keeping a hit without a local item as a result with
 * local false.
 */
#include "search/search_result.hpp"

#include "store/item_by_node.hpp"
#include "store/item_path.hpp"

namespace zimbrel::core::search {

Result<std::vector<SearchResult>> match_search_hits(store::StateDb& db,
                                                    std::span<const SearchHit> hits) {
  std::vector<SearchResult> results;
  results.reserve(hits.size());
  store::Tx tx = db.lock();
  for (const SearchHit& hit : hits) {
    SearchResult result{
        .name = hit.node.name, .snippet = hit.snippet, .score = hit.score, .node = hit.node};
    auto item = store::item_id_by_node_id(tx.connection(), hit.node.id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (*item) {
      result.local = true;
      result.item_id = **item;
      // A failed path look-up is tolerated, unlike a failed item look-up: the result stays local
      // with its item_id and only lacks the path.
      if (auto path = store::item_path_and_pin(tx.connection(), **item)) {
        result.path = path->path.generic_string();
      }
    }
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace zimbrel::core::search
