/*
 * Runs one upload queue row and gives space-wide refusals their own ending. run_upload_job puts
 * off a row whose item is being evicted, hands the others to the operation their op names, and
 * passes what comes back through settle_space_refusal. There a read-only or over-quota answer is
 * first applied to the whole space, and only then is the row's outcome chosen. That outcome goes
 * back to the caller; nothing here writes it into the row.
 */
#include "engine/uploads/upload_job.hpp"

#include "engine/base/job_changes.hpp"
#include "engine/conflicts/access_lost.hpp"
#include "engine/uploads/node_jobs.hpp"
#include "runtime/runtime.hpp"
#include "store/eviction_checks.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
using store::UploadOp;

asio::awaitable<UploadOutcome> run_operation(std::shared_ptr<EngineShared> shared,
                                             store::QueueUploadRow row, ContentUploadSeams seams) {
  switch (row.op) {
    case UploadOp::Content: {
      auto job = run_content_upload(std::move(shared), std::move(row), std::move(seams));
      co_return co_await std::move(job);
    }
    case UploadOp::Mkdir: {
      auto job = run_folder_creation(std::move(shared), std::move(row));
      co_return co_await std::move(job);
    }
    case UploadOp::Move: {
      auto job = run_move(std::move(shared), std::move(row));
      co_return co_await std::move(job);
    }
    case UploadOp::Delete: {
      auto job = run_delete(std::move(shared), std::move(row));
      co_return co_await std::move(job);
    }
  }
  // Each case above returns, so only a value outside the four operations gets here, and it ends as
  // an error instead of running off the end of the coroutine.
  co_return CoreError::protocol("unknown upload operation");
}

// The space refusals every operation shares; other outcomes pass unchanged.
asio::awaitable<UploadOutcome> settle_space_refusal(std::shared_ptr<EngineShared> shared,
                                                    const store::QueueUploadRow& row,
                                                    UploadOutcome outcome) {
  // Done, Defer and a failure without a server code all leave `code` empty, so both branches are
  // skipped.
  const CoreError* error = std::get_if<CoreError>(&outcome);
  const std::optional<ErrorCode> code = error ? error->server_code() : std::nullopt;
  if (code == ErrorCode::ReadOnlySpace) {
    // The lambda borrows `shared` and `row`. Both stay valid because this coroutine waits for the
    // blocking work, and `row` lives in the frame of run_upload_job, which in turn waits for this
    // one.
    auto applying =
        common::spawn_blocking([&] { return apply_read_only_space(*shared, row.space_id); });
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::move(applied.error());
    co_return UploadDone{};
  }
  if (code == ErrorCode::QuotaExceeded) {
    auto blocking = common::spawn_blocking(
        [&] { return block_space_uploads(*shared, row.space_id, row.item_id); });
    auto blocked = co_await std::move(blocking);
    // A block that could not be written replaces the quota error: deferring by 0 without it would
    // run the row again with nothing holding it back.
    if (!blocked) co_return std::move(blocked.error());
    // Moves and deletes are not held back by the block: deferring them by 0 would run them
    // again at once, each time with a notice.
    if (row.op == UploadOp::Move || row.op == UploadOp::Delete) co_return outcome;
    co_return UploadDefer{};
  }
  co_return outcome;
}

}  // namespace

asio::awaitable<UploadOutcome> run_upload_job(EngineContext context, store::QueueUploadRow row,
                                              ContentUploadSeams seams) {
  EngineShared& shared = *context.shared;
  // The content operation checks the lease itself, under the lock it reads its context with.
  if (row.op != UploadOp::Content) {
    // The lambda's end releases the lock before anything is awaited, so it is not held while the
    // operation runs.
    Result<bool> leased = [&] {
      store::Tx tx = shared.db->lock();
      return store::has_open_eviction_lease(tx.connection(), row.item_id);
    }();
    if (!leased) co_return std::move(leased.error());
    if (*leased) co_return UploadDefer{kEvictionLeaseDelay};
  }

  // `row` is copied, not moved, because settling still reads its space, item and op afterwards.
  auto running = run_operation(context.shared, row, std::move(seams));
  UploadOutcome outcome = co_await std::move(running);
  auto settling = settle_space_refusal(context.shared, row, std::move(outcome));
  co_return co_await std::move(settling);
}

Result<void> block_space_uploads(EngineShared& shared, const Uuid& space_id, std::int64_t item_id) {
  Result<void> blocked = shared.db->transaction([&](store::Tx& tx) -> Result<void> {
    store::Connection& conn = tx.connection();
    if (auto set = store::set_space_column(conn, "upload_block", space_id, 1); !set) return set;
    auto item = store::load_item(conn, item_id);
    if (!item) return std::unexpected(std::move(item.error()));
    // An item that is gone or in any other state is left alone, and the space is blocked all the
    // same.
    if (*item && (*item)->local_state == store::LocalState::Uploading) {
      return store::set_item_local_state(conn, item_id, store::LocalState::Dirty);
    }
    return {};
  });
  // Returning here keeps the notice from announcing a block the database does not hold.
  if (!blocked) return blocked;
  events::ItemChangeList changes;
  events::push_item_change(changes,
                           events::ProblemReport{.kind = events::ProblemKind::QuotaExceeded,
                                                 .message = std::string(kQuotaNotice)});
  deliver_transfer_changes(shared, changes);
  return {};
}

}  // namespace zimbrel::core::engine
