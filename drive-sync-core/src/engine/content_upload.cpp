#include "engine/content_upload.hpp"

#include <cerrno>

#include "engine/chunk_upload.hpp"
#include "engine/commit_bookkeeping.hpp"
#include "engine/commit_refusals.hpp"
#include "engine/node_jobs.hpp"
#include "engine/staged_dir.hpp"
#include "engine/staged_settle.hpp"
#include "engine/version_commit.hpp"
#include "files/beneath.hpp"
#include "remote/chunk_requests.hpp"
#include "runtime/runtime.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/transfer_activity.hpp"
#include "store/transfer_start.hpp"
#include "store/upload_context.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using store::UploadDefer;
using store::UploadDone;
using store::UploadOutcome;

// Commit passes of one attempt: the first, and one for the chunks it named as missing.
constexpr int kCommitPasses = 2;

// The source cannot be read as a file of the sync root (gone, or reached through a link).
struct SourceMissing {};
using Chunking = std::variant<common::ChunkedFile, common::UnchangedContent, SourceMissing>;

// The staged copy's file name, when it is one plain component of the staging folder.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A link or a missing folder on the way to the source.
bool unreachable(const CoreError& error) {
  return files::is_os_error(error, ELOOP) || files::is_os_error(error, ENOENT) ||
         files::is_os_error(error, ENOTDIR);
}

// Blocking: chunks the source, opening every folder on the way from the sync root without
// following a link.
Result<Chunking> chunk_source(const api::EngineShared& shared, const fs::path& source,
                              const std::optional<ContentHash>& expected,
                              const ContentUploadSeams& seams) {
  auto entry = files::open_parent_beneath(shared.sync_root, source);
  if (!entry) {
    if (unreachable(entry.error())) return SourceMissing{};
    return fail(common::chunk_io_error(entry.error().io_error() != nullptr
                                           ? *entry.error().io_error()
                                           : IoError::from_kind(std::errc::io_error)));
  }
  auto chunked =
      common::chunk_file_at(entry->dir.get(), entry->name, upload_chunk_params(shared), expected);
  if (!chunked) return std::unexpected(std::move(chunked.error()));
  if (seams.after_chunking) seams.after_chunking();
  if (auto* file = std::get_if<common::ChunkedFile>(&*chunked)) return std::move(*file);
  return common::UnchangedContent{};
}

common::FileMeta meta_of(const store::LocalStat& stat) {
  return {.file_id = stat.file_id.value_or(0),
          .allocated = stat.allocated.value_or(0),
          .size = stat.size,
          .mtime = stat.mtime,
          .is_dir = stat.is_dir};
}

// A 4xx answer whose body could not be read (or named no code this client knows).
bool unreadable_refusal(const CoreError& error) {
  const ServerError* server = error.server_error();
  return server != nullptr && server->status >= 400 && server->status < 500 &&
         server->code == ErrorCode::Unknown;
}

// The job's state between its steps.
struct ContentJob {
  std::shared_ptr<api::EngineShared> owner;
  store::QueueUploadRow row;
  store::UploadContext context;
  std::optional<store::StagedRow> staged;
  fs::path source;  // below the sync root
};

// The item leaves Uploading; a failure to write that replaces `outcome`. A cancelled step (the
// job dropped at shutdown, the transfer cancelled) leaves the item as it is.
UploadOutcome reverted(const ContentJob& job, UploadOutcome outcome) {
  if (const auto* error = std::get_if<CoreError>(&outcome);
      error != nullptr && error->kind() == CoreError::Kind::Cancelled) {
    return outcome;
  }
  if (auto back = store::revert_uploading_state(*job.owner->db, job.row.item_id); !back) {
    return std::move(back.error());
  }
  return outcome;
}

// Nothing to upload from `source`: the item leaves Uploading (the scan passes over Uploading
// items, so a source that comes back later is seen again) and the row goes.
UploadOutcome source_missing(const ContentJob& job) {
  if (auto back = store::revert_uploading_state(*job.owner->db, job.row.item_id); !back) {
    return std::move(back.error());
  }
  if (auto deleted = store::delete_upload_row_locked(*job.owner->db, job.row); !deleted) {
    return std::move(deleted.error());
  }
  return UploadDone{};
}

// False also when the database cannot tell: the commit decides then.
bool staged_replaced(const ContentJob& job) {
  if (!job.staged) return false;
  store::Tx tx = job.owner->db->lock();
  auto replaced = staged_edit_replaced(tx.connection(), job.row.item_id, job.staged);
  return replaced && *replaced;
}

// The chunk step and the commit, at most kCommitPasses times under the row's key.
asio::awaitable<UploadOutcome> send_passes(const ContentJob& job, const common::ChunkedFile& file,
                                           std::shared_ptr<store::TransferHandle> transfer) {
  const std::shared_ptr<api::EngineShared>& shared = job.owner;
  std::vector<ContentHash> recheck;
  for (int pass = 0; pass < kCommitPasses; ++pass) {
    auto uploading = upload_missing_chunks(shared, {.item_id = job.row.item_id,
                                                    .path = job.source,
                                                    .file = &file,
                                                    .recheck = std::move(recheck),
                                                    .transfer = transfer});
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return reverted(job, std::move(uploaded.error()));
    if (staged_replaced(job)) co_return reverted(job, CoreError::file_changed());
    if (!transfer->live.load()) co_return CoreError::cancelled();

    auto committing =
        commit_upload(shared, {.row = job.row,
                               .item = job.context.item,
                               .file = file,
                               .modified_at = job.staged ? job.staged->mtime : file.meta.mtime,
                               .staged = job.staged,
                               .parent_node_id = *job.context.parent.node_id});
    UploadOutcome outcome = co_await std::move(committing);
    auto* error = std::get_if<CoreError>(&outcome);
    if (error == nullptr) co_return outcome;

    const bool invalid = error->server_code() == ErrorCode::ValidationError;
    if (invalid || unreadable_refusal(*error)) {
      // chunks_local may claim chunks the server lacks, more than one answer can list: forget
      // them all, so the next chunk step asks about every one.
      auto forgetting = common::spawn_blocking([&] {
        return shared->db->transaction([&](store::Tx& tx) {
          return store::forget_chunk_hashes(tx.connection(), file.chunks);
        });
      });
      (void)co_await std::move(forgetting);
    }
    if (pass == 0 && invalid) {
      if (auto missing = usable_missing_list(*error)) {
        recheck = std::move(*missing);
        continue;
      }
    }
    co_return reverted(job, std::move(outcome));
  }
  co_return UploadOutcome(CoreError::cancelled());  // not reached: the last pass returns
}

// Removes the transfer's unfinished row however the job ends, a drop at shutdown included.
struct TransferGuard {
  explicit TransferGuard(std::shared_ptr<store::TransferHandle> h) : handle(std::move(h)) {}
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard() {
    if (handle) store::discard_unfinished_transfer(*handle);
  }
  const std::shared_ptr<store::TransferHandle> handle;
};

// Steps 7 on: the item turns Uploading, the source is chunked and sent.
asio::awaitable<UploadOutcome> upload_source(const ContentJob& job, const store::LocalStat& stat,
                                             const ContentUploadSeams& seams) {
  api::EngineShared& shared = *job.owner;
  const store::ItemRow& item = job.context.item;
  {
    store::Tx tx = shared.db->lock();
    if (item.local_state == store::LocalState::Dirty) {
      auto set =
          store::set_item_local_state(tx.connection(), item.id, store::LocalState::Uploading);
      if (!set) co_return std::move(set.error());
    }
  }
  const std::optional<ContentHash> expected =
      item.node_id ? item.content_hash : std::optional<ContentHash>();
  auto chunking =
      common::spawn_blocking([&] { return chunk_source(shared, job.source, expected, seams); });
  auto chunked = co_await std::move(chunking);
  if (!chunked) {
    if (chunked.error().kind() == CoreError::Kind::Cancelled) co_return std::move(chunked.error());
    co_return reverted(job, std::move(chunked.error()));
  }
  if (std::holds_alternative<SourceMissing>(*chunked)) co_return source_missing(job);
  if (std::holds_alternative<common::UnchangedContent>(*chunked)) {
    // Guarded by the stat taken before the hash: a save since then is not counted as synced.
    auto finishing = run_commit_step(job.owner, job.row, job.staged, meta_of(stat));
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::move(finished.error());
    co_return UploadDone{};
  }
  const common::ChunkedFile& file = std::get<common::ChunkedFile>(*chunked);

  auto starting = common::spawn_blocking([&] {
    return store::start_transfer(*shared.activity, item.id, store::kDirectionUpload,
                                 file.meta.size);
  });
  auto started = co_await std::move(starting);
  if (!started) co_return std::move(started.error());
  const TransferGuard guard{*started};
  auto sending = send_passes(job, file, guard.handle);
  co_return co_await std::move(sending);
}

// Steps 1 to 6: the context, the staged edit, the source and its stat.
asio::awaitable<UploadOutcome> content_job(std::shared_ptr<api::EngineShared> owner,
                                           store::QueueUploadRow row, ContentUploadSeams seams) {
  api::EngineShared& shared = *owner;
  Result<std::optional<store::UploadContext>> context;
  Result<std::optional<store::StagedRow>> staged;
  {
    store::Tx tx = shared.db->lock();
    context = store::load_upload_context(tx.connection(), row.item_id);
    if (context && *context) staged = store::load_staged(tx.connection(), row.item_id);
  }
  if (!context) co_return std::move(context.error());
  if (!*context || (*context)->item.kind != store::ItemKind::File) {
    auto deleted = store::delete_upload_row_locked(*shared.db, row);
    if (!deleted) co_return std::move(deleted.error());
    co_return UploadDone{};
  }
  if (!(*context)->parent.node_id) co_return UploadDefer{kParentPendingDelay};
  if (!staged) co_return std::move(staged.error());

  ContentJob job{
      .owner = owner, .row = row, .context = std::move(**context), .staged = std::move(*staged)};
  if (job.staged) {
    if (!plain_name(job.staged->file)) co_return source_missing(job);
    job.source = staged_path() / job.staged->file;
  } else if (shared.adapter->works_on_paths()) {
    auto path = store::relative_item_path({}, job.context.path);
    if (!path) co_return std::move(path.error());
    job.source = std::move(*path);
  } else {
    co_return source_missing(job);
  }
  const auto stat = files::stat_local_beneath(shared.sync_root, job.source);
  if (!stat) co_return source_missing(job);
  auto uploading = upload_source(job, *stat, seams);
  UploadOutcome outcome = co_await std::move(uploading);
  // A newer staged edit explains any failure: it goes up next.
  const auto* error = std::get_if<CoreError>(&outcome);
  if (error != nullptr && error->kind() != CoreError::Kind::Cancelled && staged_replaced(job)) {
    co_return reverted(job, CoreError::file_changed());
  }
  co_return outcome;
}

}  // namespace

common::ChunkFileParams upload_chunk_params(const api::EngineShared& shared) {
  const auto most = static_cast<std::uint32_t>(remote::kMaxChunkBytes);
  return {.max_file_size = shared.max_file_size,
          .chunk = {.chunk_min = shared.chunk_min,
                    .chunk_avg = shared.chunk_avg,
                    .chunk_max = std::min(shared.chunk_max, most)}};
}

asio::awaitable<UploadOutcome> run_content_upload(std::shared_ptr<api::EngineShared> shared,
                                                  store::QueueUploadRow row,
                                                  ContentUploadSeams seams) {
  auto job = content_job(std::move(shared), std::move(row), std::move(seams));
  co_return co_await std::move(job);
}

}  // namespace zimbrel::core::engine
