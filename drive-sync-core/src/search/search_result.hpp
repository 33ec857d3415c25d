// A search hit as a client sees it: the server's hit matched to this connection's items.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "search/search_hit.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::search {

struct SearchResult {
  bool local = false;                   // the hit's node is an item of this connection
  std::optional<std::int64_t> item_id;  // present exactly when local
  std::string name;                     // the hit's name
  // The item's path relative to the sync root, when local and its path could be built.
  std::optional<std::string> path;
  std::optional<std::string> snippet;  // the server's excerpt
  double score = 0;                    // the server's relevance
  wire::Node node;                     // the hit's node as the server sent it

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// One result per hit, in the hits' order. Every node is looked up by its id under one hold of
// the database's lock, taken only now that the answer is here; a path that cannot be built
// stays absent. A failed look-up is the Database error.
Result<std::vector<SearchResult>> match_search_hits(store::StateDb& db,
                                                    std::span<const SearchHit> hits);

}  // namespace zimbrel::core::search
