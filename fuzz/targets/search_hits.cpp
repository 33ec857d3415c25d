// The search answers: a list of hits, and a page of a space's index snippet feed.
#include <vector>

#include "fuzz_target.hpp"
#include "json_round_trip.hpp"
#include "search/index_snippets.hpp"
#include "search/search.hpp"

ZIMBREL_FUZZ_TARGET(search_hits) {
  namespace search = zimbrel::core::search;
  using zimbrel::fuzz::read_and_round_trip;
  const std::string_view text = zimbrel::fuzz::as_text(input);
  read_and_round_trip<std::vector<search::SearchHit>>(text);
  read_and_round_trip<search::SearchHit>(text);
  read_and_round_trip<search::IndexSnippetsResponse>(text);
}
