#include "engine/uploads/commit_bookkeeping.hpp"

#include <array>

#include "engine/base/engine_seams.hpp"
#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/staged/remove_staged.hpp"
#include "engine/staged/staged_settle.hpp"
#include "engine/uploads/created_node.hpp"
#include "files/beneath.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/transfer_activity.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

using StagedName = std::optional<std::string>;

// Runs `job` on the blocking pool; after it, on the pool still, removes the staged copy it
// consumed.
template <typename F>
asio::awaitable<Result<void>> job_then_remove_staged(std::shared_ptr<EngineShared> shared, F job) {
  auto running = common::spawn_blocking([&]() -> Result<void> {
    auto consumed = job();
    if (!consumed) return std::unexpected(std::move(consumed.error()));
    if (*consumed) remove_staged_files(shared->sync_root, std::array{**consumed});
    return {};
  });
  co_return co_await std::move(running);
}

Micros now_of(const EngineShared& shared) {
  return clamp_micros(engine_clock(shared).wall_micros());
}

// The record of `row`, the item's row after the writes; its path and pin are still the
// context's, as nothing here moves, renames or pins an item.
// The item's content is on the server as it stands on disk, by this stat.
Result<void> mark_uploaded(store::Connection& conn, std::int64_t item_id,
                           std::optional<std::int64_t> file_id, std::int64_t size, Micros mtime) {
  if (auto set = store::set_item_local_state(conn, item_id, store::LocalState::Hydrated); !set) {
    return set;
  }
  return store::set_item_local_file(conn, item_id, file_id, size, mtime);
}

Result<void> report_row(const EngineShared& shared, store::Connection& conn,
                        const store::UploadContext& context, const store::ItemRow& row,
                        events::ItemChangeList& changes) {
  auto record =
      item_record(shared, conn, row, context.space, {.path = context.path, .pin = context.pin});
  if (!record) return std::unexpected(std::move(record.error()));
  events::push_item_change(changes, events::ItemChanged{std::move(*record)});
  return {};
}

// The same with the row read back after the writes.
Result<void> report_item(const EngineShared& shared, store::Connection& conn,
                         const store::UploadContext& context, events::ItemChangeList& changes) {
  auto row = store::require_item(conn, context.item.id);
  if (!row) return std::unexpected(std::move(row.error()));
  return report_row(shared, conn, context, *row, changes);
}

// The file in the sync root changed after it was hashed (or went away): its content goes up
// again under a fresh key; the row is left to that key.
Result<void> requeue_content(const EngineShared& shared, store::Connection& conn,
                             const store::QueueUploadRow& row, const store::UploadContext& context,
                             const std::optional<Uuid>& node_id, events::ItemChangeList& changes) {
  if (auto set = store::set_item_local_state(conn, row.item_id, store::LocalState::Dirty); !set) {
    return set;
  }
  auto queued = store::enqueue_upload(conn, row.item_id, store::UploadOp::Content, row.space_id,
                                      node_id, std::nullopt);
  if (!queued) return std::unexpected(std::move(queued.error()));
  return report_item(shared, conn, context, changes);
}

// A no-follow stat of the item's file, when it still shows what was hashed.
std::optional<LocalStat> unchanged_stat(const EngineShared& shared,
                                        const store::UploadContext& context,
                                        const common::FileMeta& hashed_from) {
  auto now = files::stat_local_beneath(shared.sync_root, context.path);
  if (!now || now->is_dir) return std::nullopt;
  if (now->size != hashed_from.size || now->mtime != hashed_from.mtime) return std::nullopt;
  return now;
}

// `rows_finished` is set once the transfer rows are completed.
Result<StagedName> commit_steps(EngineShared& shared, store::Connection& conn,
                                const UploadCommit& commit, events::ItemChangeList& changes,
                                bool& rows_finished) {
  const store::QueueUploadRow& row = commit.row;
  const wire::Node& node = commit.node;
  const std::int64_t id = row.item_id;
  const Micros now = now_of(shared);

  auto context = apply_created_node_in_context(shared, conn, id, node, changes);
  if (!context) return std::unexpected(std::move(context.error()));
  if (!*context) {
    if (commit.created) {
      auto queued = store::enqueue_upload(conn, id, store::UploadOp::Delete, row.space_id, node.id,
                                          std::nullopt);
      if (!queued) return std::unexpected(std::move(queued.error()));
    }
    if (auto deleted = store::delete_upload_row(conn, row.id, row.idem_key); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    // The staged copy may be the only content of a conflict copy or a saved change now; the
    // maintenance removes it once no row names it.
    return StagedName();
  }
  const store::UploadContext& ctx = **context;
  if (auto done = store::finish_transfer_rows(conn, id, store::kDirectionUpload, now); !done) {
    return std::unexpected(std::move(done.error()));
  }
  rows_finished = true;
  // A server that replays a key by the key alone answers with the content of the first body
  // sent under it; then the item holds what the server holds, and its own content goes again.
  const bool replayed = node.content_hash && *node.content_hash != commit.content_hash;
  const std::optional<wire::ContentHash> hash = replayed ? node.content_hash : commit.content_hash;
  if (auto set = store::set_item_remote_fields(conn, id, ctx.item.parent_id, ctx.item.name,
                                               static_cast<std::int64_t>(node.size_bytes),
                                               node.modified_at, hash, node.current_version_id);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  if (auto used = store::set_item_last_used(conn, id, now); !used) {
    return std::unexpected(std::move(used.error()));
  }
  if (replayed) {
    if (auto again = requeue_content(shared, conn, row, ctx, node.id, changes); !again) {
      return std::unexpected(std::move(again.error()));
    }
    return StagedName();
  }

  auto settled = settle_staged_edit(conn, row, commit.staged);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (std::holds_alternative<NoStaged>(*settled)) {
    const auto stat = unchanged_stat(shared, ctx, commit.file_meta);
    if (!stat) {
      if (auto again = requeue_content(shared, conn, row, ctx, node.id, changes); !again) {
        return std::unexpected(std::move(again.error()));
      }
      return StagedName();
    }
    // The item's row as the writes of this transaction leave it: the context's row (its node
    // id applied) with the values written, so it is not read back.
    store::ItemRow after = ctx.item;
    after.size = static_cast<std::int64_t>(node.size_bytes);
    after.mtime = node.modified_at;
    after.content_hash = hash;
    after.version_id = node.current_version_id;
    after.last_used = now;
    after.local_state = store::LocalState::Hydrated;
    after.file_id = static_cast<std::int64_t>(commit.file_meta.file_id);
    after.local_size = static_cast<std::int64_t>(stat->size);
    after.local_mtime = stat->mtime;
    Result<void> step =
        mark_uploaded(conn, id, after.file_id, *after.local_size, *after.local_mtime);
    if (step) step = store::record_local_chunks(conn, id, commit.chunks, now);
    if (step) step = store::delete_upload_row(conn, row.id, row.idem_key);
    if (step) step = report_row(shared, conn, ctx, after, changes);
    if (!step) return std::unexpected(std::move(step.error()));
    return StagedName();
  }
  if (auto* consumed = std::get_if<StagedConsumed>(&*settled)) {
    Result<void> step = store::record_local_chunks(conn, id, commit.chunks, now);
    if (step) step = finish_staged_upload(shared, conn, row, ctx, consumed->row, node, changes);
    if (!step) return std::unexpected(std::move(step.error()));
    return StagedName(consumed->row.file);
  }
  if (auto reported = report_item(shared, conn, ctx, changes); !reported) {
    return std::unexpected(std::move(reported.error()));
  }
  return StagedName();
}

}  // namespace

Result<StagedName> finish_upload_commit_job(EngineShared& shared, const UploadCommit& commit) {
  bool rows_finished = false;
  auto done =
      transfer_transaction(shared, [&](store::Connection& conn, events::ItemChangeList& changes) {
        return commit_steps(shared, conn, commit, changes, rows_finished);
      });
  // Committed: the transfer's row is complete, so the job's discard would delete nothing.
  if (done && rows_finished && commit.transfer) {
    commit.transfer->completed.store(true, std::memory_order_release);
  }
  return done;
}

asio::awaitable<Result<void>> finish_upload_commit(std::shared_ptr<EngineShared> shared,
                                                   UploadCommit commit) {
  auto running =
      job_then_remove_staged(shared, [&] { return finish_upload_commit_job(*shared, commit); });
  co_return co_await std::move(running);
}

Result<StagedName> finish_local_upload(const EngineShared& shared, store::Connection& conn,
                                       const store::QueueUploadRow& row,
                                       const std::optional<store::StagedRow>& staged,
                                       const std::optional<wire::Node>& node,
                                       const common::FileMeta& hashed_from,
                                       events::ItemChangeList& changes) {
  auto context = store::load_upload_context(conn, row.item_id);
  if (!context) return std::unexpected(std::move(context.error()));
  if (!*context) {
    if (auto deleted = store::delete_upload_row(conn, row.id, row.idem_key); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return StagedName();  // a staged copy may still be some other row's content
  }
  const store::UploadContext& ctx = **context;
  auto settled = settle_staged_edit(conn, row, staged);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (auto* consumed = std::get_if<StagedConsumed>(&*settled)) {
    if (auto done = finish_staged_upload(shared, conn, row, ctx, consumed->row, node, changes);
        !done) {
      return std::unexpected(std::move(done.error()));
    }
    return StagedName(consumed->row.file);
  }
  if (std::holds_alternative<StagedSuperseded>(*settled)) return StagedName();

  // The stat must be the one the content was hashed from: a save after the hash is not synced.
  const auto stat = unchanged_stat(shared, ctx, hashed_from);
  if (!stat) {
    const std::optional<Uuid> node_id = node ? std::optional<Uuid>(node->id) : ctx.item.node_id;
    if (auto again = requeue_content(shared, conn, row, ctx, node_id, changes); !again) {
      return std::unexpected(std::move(again.error()));
    }
    return StagedName();
  }
  Result<void> step = mark_uploaded(
      conn, row.item_id,
      stat->file_id ? std::optional<std::int64_t>(static_cast<std::int64_t>(*stat->file_id))
                    : std::nullopt,
      static_cast<std::int64_t>(stat->size), stat->mtime);
  if (step) step = report_item(shared, conn, ctx, changes);
  if (step) step = store::delete_upload_row(conn, row.id, row.idem_key);
  if (!step) return std::unexpected(std::move(step.error()));
  return StagedName();
}

Result<StagedName> finish_upload_without_commit_job(EngineShared& shared,
                                                    const store::QueueUploadRow& row,
                                                    const std::optional<store::StagedRow>& staged,
                                                    const common::FileMeta& hashed_from) {
  return transfer_transaction(
      shared, [&](store::Connection& conn, events::ItemChangeList& changes) {
        return finish_local_upload(shared, conn, row, staged, std::nullopt, hashed_from, changes);
      });
}

asio::awaitable<Result<void>> finish_upload_without_commit(std::shared_ptr<EngineShared> shared,
                                                           store::QueueUploadRow row,
                                                           std::optional<store::StagedRow> staged,
                                                           common::FileMeta hashed_from) {
  auto running = job_then_remove_staged(
      shared, [&] { return finish_upload_without_commit_job(*shared, row, staged, hashed_from); });
  co_return co_await std::move(running);
}

}  // namespace zimbrel::core::engine
