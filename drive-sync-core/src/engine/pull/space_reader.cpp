/*
 * Brings a space up to date in a loop that loads its row anew each turn and lets synced_once
 * choose between one feed page and a whole snapshot. The steps pass their results on through that
 * row: the applier stores the cursor the next request uses, finish_snapshot sets synced_once and
 * clear_synced_once resets it. Database work and the applier run on the blocking pool, while
 * requests are awaited with no lock held.
 */
#include "engine/pull/space_reader.hpp"

#include "runtime/runtime.hpp"
#include "store/settings.hpp"

namespace zimbrel::core::engine {
namespace {

constexpr std::string_view kRemoteGen = "remote_gen";

Result<std::optional<store::SpaceRow>> reload_row(store::StateDb& db, const Uuid& id) {
  store::Tx tx = db.lock();
  return store::load_space(tx.connection(), id);
}

Result<void> clear_synced_once(store::StateDb& db, const Uuid& id) {
  return db.transaction(
      [&](store::Tx& tx) { return store::fetch_space_again(tx.connection(), id); });
}

// Each snapshot gets a higher number, so rows it did not stamp can be told by their lower one.
Result<std::int64_t> next_generation(store::StateDb& db) {
  store::Tx tx = db.lock();
  return store::bump_meta_counter(tx.connection(), kRemoteGen);
}

CoreError no_progress() { return CoreError::protocol("server made no progress"); }

bool is_snapshot_required(const CoreError& e) {
  return e.kind() == CoreError::Kind::Server && e.server_code() == ErrorCode::SnapshotRequired;
}

}  // namespace

boost::asio::awaitable<Result<void>> read_space(const remote::RemoteClient& client,
                                                store::StateDb& db, SpacePageApplier& applier,
                                                Uuid space_id) {
  std::uint32_t snapshots = 0;
  // The feed's last page is applied. A page that asked for a snapshot (a restored folder, a
  // change under an unknown parent) still gets it now: nothing else may come to start a reading.
  bool drained = false;
  for (;;) {
    // Capturing by reference works because this coroutine stays suspended, its frame alive, until
    // the job is done.
    auto loaded = co_await common::spawn_blocking([&] { return reload_row(db, space_id); });
    if (!loaded) co_return fail(std::move(loaded.error()));
    if (!*loaded || (*loaded)->removing) co_return Result<void>();
    const store::SpaceRow row = std::move(**loaded);

    if (row.synced_once) {
      if (drained) co_return Result<void>();
      // Stored signed, meant unsigned.
      const auto cursor = static_cast<std::uint64_t>(row.cursor);
      auto page = co_await remote::get_changes(client, space_id, cursor);
      if (!page) co_return fail(std::move(page.error()));
      if (page->snapshot_required) {
        auto cleared =
            co_await common::spawn_blocking([&] { return clear_synced_once(db, space_id); });
        if (!cleared) co_return fail(std::move(cleared.error()));
        continue;
      }
      // Asked again it would give the same answer, for ever.
      if (page->has_more && page->changes.empty() && page->next_cursor == cursor) {
        co_return fail(no_progress());
      }
      auto applied =
          co_await common::spawn_blocking([&] { return applier.apply_change_page(row, *page); });
      if (!applied) co_return fail(std::move(applied.error()));
      drained = !page->has_more;
      continue;
    }
    // After a snapshot the feed must be read at least once for what changed meanwhile.
    drained = false;

    // Counts 1, 2 and 3 pass and 4 fails; the count covers the whole reading, restarts included.
    if (++snapshots > kMaxSnapshotsPerReading) {
      co_return fail(CoreError::protocol("server keeps asking for a snapshot"));
    }
    auto generation = co_await common::spawn_blocking([&] { return next_generation(db); });
    if (!generation) co_return fail(std::move(generation.error()));
    std::optional<std::uint64_t> snapshot_seq;
    std::optional<std::string> token;
    bool restart = false;
    for (;;) {
      auto page = co_await remote::get_tree_page(client, space_id, token);
      if (!page) {
        if (is_snapshot_required(page.error())) {
          restart = true;
          break;
        }
        co_return fail(std::move(page.error()));
      }
      // The first request has no token, and a snapshot of one page answers with none either;
      // without the test of `token` these two would compare equal and fail it.
      if (token && page->next_page_token == token) co_return fail(no_progress());
      // The first page's position is kept: changes made while later pages were read lie after it,
      // and the feed brings them.
      if (!snapshot_seq) snapshot_seq = page->changelog_seq;
      auto applied = co_await common::spawn_blocking(
          [&] { return applier.apply_tree_page(row, *page, *generation); });
      if (!applied) co_return fail(std::move(applied.error()));
      token = std::move(page->next_page_token);
      if (!token) break;
    }
    // Skips finish_snapshot, so nothing is removed on the strength of a partial listing.
    if (restart) continue;
    // No return follows: the next turn finds synced_once set and goes on with the feed.
    auto finished = co_await common::spawn_blocking(
        [&] { return applier.finish_snapshot(row, snapshot_seq, *generation); });
    if (!finished) co_return fail(std::move(finished.error()));
  }
}

}  // namespace zimbrel::core::engine
