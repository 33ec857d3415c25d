// Searching the nodes the account can reach: the server searches, the client forwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/client.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::search {

// Any JSON number (integer or not, negative too) as a double.
struct ScoreCodec {
  static bool read(wire::ValueReader& r, double& out);
  static void write(wire::JsonWriter& w, double v);
};

// One hit of a search.
struct SearchHit {
  remote::Node node;
  double score = 0;                    // the server's relevance
  std::optional<std::string> snippet;  // the server's excerpt; absent or null: none

  static constexpr std::string_view kJsonName = "SearchHit";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("score", wire::with<ScoreCodec>(self.score));
    f("snippet", self.snippet);
  }
};

inline constexpr std::size_t kMaxQueryChars = 200;

// The query as it is sent: without Unicode white space at either end (bytes that are not
// UTF-8 read as U+FFFD first). InvalidInput "search query must be 1 to 200 characters" when
// it has no character left or more than 200 (Unicode scalar values, not bytes).
Result<std::string> normalize_search_query(std::string_view query);

// "/search?limit=50&q={query}" with the query percent-encoded byte by byte, then
// "&space_id={id}" when a space is given.
std::string search_path(std::string_view normalized_query, const std::optional<Uuid>& space_id);

// GET /search: the hits in the answer's order. A query out of range fails before any request;
// request failures come back unchanged, an answer that is not an array of hits is Protocol.
// The client must outlive the call.
boost::asio::awaitable<Result<std::vector<SearchHit>>> search_nodes(
    const remote::RemoteClient& client, std::string query, std::optional<Uuid> space_id);

}  // namespace zimbrel::core::search
