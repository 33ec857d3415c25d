// Searching the nodes the account can reach: the server searches, the client forwards.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/client.hpp"
#include "search/search_hit.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::search {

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
