// The run loop's push-event branch.

#include <variant>

#include "engine/base/device_revoked.hpp"
#include "engine/loop/pass_retry.hpp"
#include "engine/loop/run_loop_steps.hpp"
#include "runtime/runtime.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

Result<std::optional<store::SpaceRow>> lock_and_load_space(store::StateDb& db, const Uuid& id) {
  store::Tx tx = db.lock();
  return store::load_space(tx.connection(), id);
}

// The stored cursor is an SQLite integer used as an unsigned 64-bit position.
bool needs_pull(const Result<std::optional<store::SpaceRow>>& row, std::uint64_t seq) {
  if (!row || !*row) return true;
  const store::SpaceRow& space = **row;
  return static_cast<std::uint64_t>(space.cursor) < seq || space.upload_block;
}

// What a change event calls for: nothing, or a pull with the space's row as read again for it.
struct PullRead {
  bool pull = false;
  std::optional<store::SpaceRow> row;  // none: the row is gone
};

// The check and the pull's own read, each under the lock, in one blocking job: nothing waits
// between them.
Result<PullRead> read_for_pull(store::StateDb& db, const remote::SpaceChanged& changed) {
  if (!needs_pull(lock_and_load_space(db, changed.space_id), changed.seq)) return PullRead{};
  auto again = lock_and_load_space(db, changed.space_id);
  if (!again) return std::unexpected(std::move(again.error()));
  return PullRead{.pull = true, .row = std::move(*again)};
}

bool is_not_found(const CoreError& error) {
  return error.kind() == CoreError::Kind::Server &&
         error.server_error()->code == ErrorCode::NotFound;
}

asio::awaitable<void> refresh_spaces(RunLoop& loop) {
  auto listed = co_await loop.actions->list_and_reconcile_spaces(loop.context);
  if (!listed) {
    owe_pass(loop.pass_retry, loop.context, listed.error());
    co_await report_error(loop.context, std::move(listed.error()));
  }
}

asio::awaitable<void> pull_changed_space(RunLoop& loop, const remote::SpaceChanged& changed) {
  if (waiting_for_database(loop.pass_retry, loop.context)) co_return;
  store::StateDb& db = *loop.context.shared->db;
  auto read = co_await common::spawn_blocking([&] { return read_for_pull(db, changed); });
  if (read && !read->pull) co_return;
  if (!read || !read->row) {
    co_await run_full_pass(loop, false);
    co_return;
  }
  const store::SpaceRow& space = *read->row;
  // A full space is pulled to learn whether it has room again: the space list carries the quota.
  if (space.upload_block) co_await refresh_spaces(loop);
  auto pulled = co_await loop.actions->pull_space(loop.context, changed.space_id);
  if (pulled) {
    clear_offline(*loop.context.wake);
    // Fetched whole again: the scans of its changed paths were left out meanwhile.
    if (!space.synced_once) {
      keep_instants(loop, co_await loop.actions->start_full_scan(loop.context));
    }
  } else if (is_not_found(pulled.error())) {
    co_await refresh_spaces(loop);
  } else {
    // No later push event need bring what this pull missed.
    owe_pass(loop.pass_retry, loop.context, pulled.error());
    co_await report_error(loop.context, std::move(pulled.error()));
  }
  keep_instants(loop, co_await loop.actions->rescan_and_wake(loop.context));
}

asio::awaitable<void> revoke(RunLoop& loop, bool unlinked) {
  const EngineContext& context = loop.context;
  co_await common::spawn_blocking([&] { handle_device_revoked(context, unlinked); });
}

}  // namespace

asio::awaitable<void> handle_push_event(RunLoop& loop, remote::PushEvent event) {
  TransferWake& wake = *loop.context.wake;
  wake.busy.store(true);
  if (std::holds_alternative<remote::push::Connected>(event)) {
    wake.push_connected.store(true);
    co_await run_full_pass(loop, false);
  } else if (auto* lost = std::get_if<remote::push::Disconnected>(&event)) {
    wake.push_connected.store(false);
    // Counted as any failed call: while the server is down the channel's attempts come every few
    // seconds, and the second in a row shows the connection offline though no pull runs.
    if (lost->unreachable) {
      co_await report_error(loop.context, CoreError::network("push channel: the server cannot "
                                                             "be reached"));
    }
  } else if (auto* message = std::get_if<remote::push::Message>(&event)) {
    if (auto* changed = std::get_if<remote::SpaceChanged>(&message->message)) {
      co_await pull_changed_space(loop, *changed);
    } else {
      co_await run_full_pass(loop, false);
    }
  } else if (std::holds_alternative<remote::push::DeviceRevoked>(event)) {
    co_await revoke(loop, true);
  } else {
    co_await revoke(loop, false);
  }
  wake.busy.store(false);
}

}  // namespace zimbrel::core::engine
