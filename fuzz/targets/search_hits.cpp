// The search answer: a list of hits.
#include <vector>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "search/search.hpp"

ZIMBREL_FUZZ_TARGET(search_hits) {
  using zimbrel::core::search::SearchHit;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  zimbrel::fuzz::read_and_round_trip<std::vector<SearchHit>>(text);
  zimbrel::fuzz::read_and_round_trip<SearchHit>(text);
}
