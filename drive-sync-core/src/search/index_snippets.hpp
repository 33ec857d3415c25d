// The server's index snippets of every synchronised space, handed to the client's event sink.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "remote/client.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::search {

// One entry of a space's snippet feed.
struct IndexSnippet {
  Uuid node_id;
  std::uint64_t seq = 0;
  std::string summary;
  bool deleted = false;

  static constexpr std::string_view kJsonName = "IndexSnippet";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node_id", self.node_id);
    f("seq", self.seq);
    f("summary", self.summary);
    f("deleted", self.deleted);
  }
};

// One page of the feed.
struct IndexSnippetsResponse {
  std::vector<IndexSnippet> snippets;
  std::uint64_t next_since = 0;  // the position to store and to ask the next page with
  bool has_more = false;

  static constexpr std::string_view kJsonName = "IndexSnippetsResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("snippets", self.snippets);
    f("next_since", self.next_since);
    f("has_more", self.has_more);
  }
};

inline constexpr int kMaxSnippetRequestsPerSpace = 20;

// GET /search/index-snippets for one space from `since`, at most 1000 entries.
boost::asio::awaitable<Result<IndexSnippetsResponse>> fetch_index_snippets(
    const remote::RemoteClient& client, Uuid space_id, std::uint64_t since);

// Reads the snippet feed of every space that finished its first snapshot and is not being
// removed, from its stored snippet_cursor, at most 20 requests per space and run; hands each
// non-empty page to the event sink (matched to local items) before storing the new position.
// FORBIDDEN and NOT_FOUND skip a space; SNAPSHOT_REQUIRED tells the sink and starts the space
// again from 0; any other failure ends the run with it (positions stored so far stay). The
// database lock is held only for the look-ups of one page and for each position update,
// never across a request or a sink call. Needs a Runtime worker (database work runs on the
// blocking pool).
boost::asio::awaitable<Result<void>> sync_index_snippets(
    std::shared_ptr<const engine::EngineShared> shared);

}  // namespace zimbrel::core::search
