/*
 * Brings the client's event sink up to date with the server's snippet feeds, one space after
 * another. For each page, sync_space fetches from the current position, has match_items join the
 * entries to local items, passes the events to the sink and then stores the next position. The
 * stored position is what lets a later run go on where this one stopped. Database work goes
 * through spawn_blocking, so the coroutine does not wait for the lock itself.
 */
#include "search/index_snippets.hpp"

#include <fmt/format.h>

#include <optional>

#include "remote/request.hpp"
#include "runtime/runtime.hpp"
#include "store/item_by_node.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::search {
namespace asio = boost::asio;
namespace {

Result<std::vector<events::IndexSnippetEvent>> match_items(store::StateDb& db,
                                                           const std::vector<IndexSnippet>& page) {
  std::vector<events::IndexSnippetEvent> events;
  events.reserve(page.size());
  // One lock covers the whole page. An entry whose node has no local item still yields an event,
  // just without item_id and name, while a failed look-up drops the whole page's events.
  store::Tx tx = db.lock();
  for (const auto& snippet : page) {
    auto item = store::item_by_node_id(tx.connection(), snippet.node_id);
    if (!item) return fail(std::move(item.error()));
    events::IndexSnippetEvent event{
        .node_id = snippet.node_id, .summary = snippet.summary, .deleted = snippet.deleted};
    if (*item) {
      event.item_id = (*item)->id;
      event.name = (*item)->name;
    }
    events.push_back(std::move(event));
  }
  return events;
}

Result<void> store_position(store::StateDb& db, const Uuid& space_id, std::uint64_t position) {
  store::Tx tx = db.lock();
  // The unsigned position is kept in a signed column, bit for bit.
  return store::set_space_column(tx.connection(), "snippet_cursor", space_id,
                                 static_cast<std::int64_t>(position));
}

asio::awaitable<Result<void>> sync_space(const engine::EngineShared& shared,
                                         const store::SpaceRow& space) {
  // Reverses the bit-for-bit cast in store_position: a column value of -1 reads back as
  // 18446744073709551615.
  auto position = static_cast<std::uint64_t>(space.snippet_cursor);
  // A request answered with SnapshotRequired counts too, so a server that keeps demanding a
  // restart cannot hold the run in this loop.
  for (int requests = 0; requests < kMaxSnippetRequestsPerSpace; ++requests) {
    auto page = co_await fetch_index_snippets(*shared.remote, space.id, position);
    if (!page) {
      const auto code = page.error().server_code();
      // The space is out of reach: left alone, its position kept.
      if (code == ErrorCode::Forbidden || code == ErrorCode::NotFound) co_return Result<void>{};
      if (code != ErrorCode::SnapshotRequired) co_return fail(std::move(page.error()));
      // The sink hears of the reset before any page read from 0 reaches it. If storing the 0 then
      // fails, the old position stays and the next run asks from there again.
      shared.events->current()->index_reset(shared.connection_id, space.id);
      auto reset =
          co_await common::spawn_blocking([&] { return store_position(*shared.db, space.id, 0); });
      if (!reset) co_return fail(std::move(reset.error()));
      position = 0;
      continue;
    }
    // An empty page skips the look-ups and the sink, but its next_since is still stored below.
    if (!page->snippets.empty()) {
      auto events =
          co_await common::spawn_blocking([&] { return match_items(*shared.db, page->snippets); });
      if (!events) co_return fail(std::move(events.error()));
      shared.events->current()->index_snippets(shared.connection_id, *events);
    }
    // A position going back is not stored: the space waits for the next run.
    if (page->next_since < position) co_return Result<void>{};
    position = page->next_since;
    // Stored only after the sink was given the page: if this write fails, the next run fetches the
    // same page again instead of skipping it.
    auto stored = co_await common::spawn_blocking(
        [&] { return store_position(*shared.db, space.id, position); });
    if (!stored) co_return fail(std::move(stored.error()));
    if (!page->has_more) co_return Result<void>{};
  }
  co_return Result<void>{};  // the rest of the feed waits for the next run
}

}  // namespace

asio::awaitable<Result<IndexSnippetsResponse>> fetch_index_snippets(
    const remote::RemoteClient& client, Uuid space_id, std::uint64_t since) {
  auto request = remote::request_json<IndexSnippetsResponse>(
      client, remote::HttpMethod::Get,
      fmt::format("/search/index-snippets?space_id={}&since={}&limit=1000", space_id.to_string(),
                  since),
      std::nullopt, std::nullopt);
  co_return co_await std::move(request);
}

asio::awaitable<Result<void>> sync_index_snippets(
    std::shared_ptr<const engine::EngineShared> shared) {
  auto spaces =
      co_await common::spawn_blocking([&] { return store::list_local_spaces(*shared->db); });
  if (!spaces) co_return fail(std::move(spaces.error()));
  for (const auto& space : *spaces) {
    if (!space.synced_once || space.removing) continue;
    // An unreachable space comes back as success, so the loop moves on to the next one; an error
    // here leaves the remaining spaces for a later run.
    auto done = co_await sync_space(*shared, space);
    if (!done) co_return fail(std::move(done.error()));
  }
  co_return Result<void>{};
}

}  // namespace zimbrel::core::search
