// The content upload. Durable steps, in order:
//   1. chunk_and_register turns a Dirty item Uploading (one statement under the lock);
//   2. key_for_commit, one BEGIN IMMEDIATE transaction: a key that has carried another body
//      gives way to a fresh one, and the request (key, content hash, time) is noted in the row's
//      sent_commits (store/upload_sent.hpp) before it leaves;
//   3. upload_missing_chunks puts the chunks the server lacks there; chunks_local learns of
//      them only in 5;
//   4. commit_upload sends the create or commit under the row's key: the server makes the node
//      or the version;
//   5. finish_upload_commit_job, one transfer transaction: the item takes the node and version,
//      its chunks are recorded, the transfer row is finished and the queue row deleted under
//      its key (or the item turns Dirty and is queued again: see its contract);
//   6. the staged copy the upload consumed is removed.
// A crash before the server accepted 4 leaves the row and its key, the item Uploading (the scan
// passes over it) or Dirty, and at most chunks on the server that nothing names: the row runs
// again, and its chunk step asks about them again, as chunks_local does not hold them. The
// transfer row journalled meanwhile goes at the next start (clear_unfinished_transfers).
// A crash after the server accepted 4 and before 5's COMMIT leaves a node or version the rows do
// not know (ContentUploadSeams::lose_bookkeeping stops a job there): the item keeps its old
// version (or no node), the row its key and sent_commits. The next run finds it one of three
// ways:
//   - the same content and time: key_for_commit keeps the noted key, the server answers the
//     replayed request with what it made, and 5 runs as it would have;
//   - a save since: the request goes under a fresh key and is refused with the lost commit in
//     the item's place (CONFLICT's current_node, a create's NAME_TAKEN existing node); its hash
//     is one the row sent, so adopt_own_commit makes it the item's base (Dirty, Defer 0) and the
//     next run commits on top of it, with no conflict copy;
//   - a pull first: an item without node takes a node this device created in its place when the
//     row sent its content (name_clearing, holds_content_sent_for); unchanged content then
//     settles without a commit (settle_unchanged_content). An item with a node keeps its base
//     (remote_node_apply), and one of the two above follows.
// enqueue_upload's fresh key keeps sent_commits: only the row's deletion forgets what it sent.
// A crash after 5's COMMIT leaves at most the staged copy, which no row names any more:
// clean_internal_tmp's maintain_staged_files removes it at the next start.
#include "engine/uploads/content_upload.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "engine/base/staged_dir.hpp"
#include "engine/scan/marked_file.hpp"
#include "engine/staged/staged_settle.hpp"
#include "engine/uploads/chunk_upload.hpp"
#include "engine/uploads/commit_bookkeeping.hpp"
#include "engine/uploads/commit_refusals.hpp"
#include "engine/uploads/node_jobs.hpp"
#include "engine/uploads/own_commits.hpp"
#include "engine/uploads/unchanged_content.hpp"
#include "engine/uploads/version_commit.hpp"
#include "files/beneath.hpp"
#include "local/placeholder.hpp"
#include "remote/chunk_requests.hpp"
#include "runtime/runtime.hpp"
#include "store/eviction_checks.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/transfer_activity.hpp"
#include "store/transfer_start.hpp"
#include "store/upload_context.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Commit passes of one attempt: the first, and one for the chunks it named as missing.
constexpr int kCommitPasses = 2;

// The source cannot be read as a file of the sync root (gone, or reached through a link).
struct SourceMissing {};
// The source carries the placeholder mark: never read as content.
struct SourceMarked {};
using Chunking =
    std::variant<common::ChunkedFile, common::UnchangedContent, SourceMissing, SourceMarked>;

// A link or a missing folder on the way to the source.
bool unreachable(const CoreError& error) {
  return files::is_os_error(error, ELOOP) || files::is_os_error(error, ENOENT) ||
         files::is_os_error(error, ENOTDIR);
}

// Blocking: chunks the source, opening every folder on the way from the sync root without
// following a link.
Result<Chunking> chunk_source(const EngineShared& shared, const fs::path& source,
                              const std::optional<wire::ContentHash>& expected,
                              const ContentUploadSeams& seams) {
  if (seams.before_chunking) seams.before_chunking();
  auto entry = files::open_parent_beneath(shared.sync_root, source);
  if (!entry) {
    if (unreachable(entry.error())) return SourceMissing{};
    return fail(common::chunk_io_error(entry.error().io_error() != nullptr
                                           ? *entry.error().io_error()
                                           : IoError::from_kind(std::errc::io_error)));
  }
  // Never the engine's placeholder: its bytes were never written, and would replace the server's.
  if (local::has_placeholder_mark(entry->dir.get(), entry->name)) return SourceMarked{};
  auto chunked = common::chunk_file_at(entry->dir.get(), entry->name, upload_chunk_params(shared),
                                       expected, {.after_read = seams.after_read});
  if (!chunked) return std::unexpected(std::move(chunked.error()));
  if (seams.after_chunking) seams.after_chunking();
  if (auto* file = std::get_if<common::ChunkedFile>(&*chunked)) return std::move(*file);
  return common::UnchangedContent{};
}

common::FileMeta meta_of(const LocalStat& stat) {
  return {.file_id = stat.file_id.value_or(0),
          .allocated = stat.allocated.value_or(0),
          .size = stat.size,
          .mtime = stat.mtime,
          .is_dir = stat.is_dir};
}

// The source left its path while the job read it: renamed, deleted, or replaced by another
// file (the chunk reader's check of the file id).
bool source_moved(const CoreError& error) {
  const IoError* io = error.io_error();
  return io != nullptr && io->kind == std::errc::no_such_file_or_directory;
}

// A 4xx answer whose body could not be read (or named no code this client knows).
bool unreadable_refusal(const CoreError& error) {
  const ServerError* server = error.server_error();
  return server != nullptr && server->status >= 400 && server->status < 500 &&
         server->code == ErrorCode::Unknown;
}

// The job's state between its steps.
struct ContentJob {
  std::shared_ptr<EngineShared> owner;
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
  if (auto deleted = store::lock_and_delete_upload_row(*job.owner->db, job.row); !deleted) {
    return std::move(deleted.error());
  }
  return UploadDone{};
}

// A marked source goes back to the scan's judgement (engine/scan/marked_file.hpp), which keeps
// what was written and puts the mark away or the placeholder back; the row, when still queued,
// runs again. A mark that stays is the attempt's failure.
UploadOutcome source_marked(const ContentJob& job) {
  UploadOutcome back = reverted(job, UploadDefer{});
  if (std::holds_alternative<CoreError>(back)) return back;
  auto judged = rejudge_marked_file(*job.owner, job.row.item_id);
  if (!judged) return std::move(judged.error());
  if (*judged) return back;
  return CoreError::invalid_input(fmt::format(
      "\"{}\" is a placeholder: its content is not on this device", job.source.native()));
}

// False also when the database cannot tell: the commit decides then.
bool staged_replaced(const ContentJob& job) {
  if (!job.staged) return false;
  store::Tx tx = job.owner->db->lock();
  auto replaced = staged_edit_replaced(tx.connection(), job.row.item_id, job.staged);
  return replaced && *replaced;
}

// A failure of the file itself (it cannot be opened or read: its permissions, a lock, the disk)
// names the file and the system's reason, which "file in use" alone says neither of. Its kind
// stays, and with it when it is tried again.
UploadOutcome with_file_named(const ContentJob& job, UploadOutcome outcome) {
  auto* error = std::get_if<CoreError>(&outcome);
  if (error == nullptr ||
      (error->kind() != CoreError::Kind::Io && error->kind() != CoreError::Kind::FileInUse)) {
    return outcome;
  }
  const IoError* io = error->io_error();
  std::string text = fmt::format("\"{}\": {}", utf8_lossy(job.context.path.native()),
                                 io != nullptr ? io->text() : error->text());
  return std::move(*error).shown_as(std::move(text));
}

// A newer staged edit explains any failure: it goes up next. Else a source gone from its path
// is no failure of the upload: the watcher reported it, and the scan moves the item (or finds it
// deleted) before the row runs again.
UploadOutcome explained(const ContentJob& job, UploadOutcome outcome) {
  const auto* error = std::get_if<CoreError>(&outcome);
  if (error == nullptr || error->kind() == CoreError::Kind::Cancelled) return outcome;
  if (staged_replaced(job)) return reverted(job, CoreError::file_changed());
  if (source_moved(*error)) return reverted(job, UploadDefer{kSourceMovedDelay});
  return with_file_named(job, std::move(outcome));
}

// Removes the transfer's unfinished row however the job ends, a drop at shutdown included.
// Moves with the blocking job's result, so a result nobody takes still removes it.
class TransferGuard {
 public:
  explicit TransferGuard(std::shared_ptr<store::TransferHandle> h) : handle_(std::move(h)) {}
  TransferGuard(TransferGuard&&) noexcept = default;  // the moved-from guard holds nothing
  TransferGuard& operator=(TransferGuard&&) = delete;
  ~TransferGuard() {
    if (handle_) store::discard_unfinished_transfer(*handle_);
  }
  const std::shared_ptr<store::TransferHandle>& handle() const { return handle_; }

 private:
  std::shared_ptr<store::TransferHandle> handle_;
};

// The modification time the commit gives: the staged edit's when it has one.
Micros commit_mtime(const ContentJob& job, const common::ChunkedFile& file) {
  return job.staged ? job.staged->mtime : file.meta.mtime;
}

// The chunk step and the commit, at most kCommitPasses times under `row`, the job's row as
// key_for_commit left it. The first pass asks about `to_check`, selected when the file was
// chunked.
asio::awaitable<UploadOutcome> send_passes(const ContentJob& job, const store::QueueUploadRow& row,
                                           const common::ChunkedFile& file,
                                           std::shared_ptr<store::TransferHandle> transfer,
                                           std::vector<wire::ContentHash> to_check,
                                           const ContentUploadSeams& seams) {
  const std::shared_ptr<EngineShared>& shared = job.owner;
  const Micros modified_at = commit_mtime(job, file);
  std::vector<wire::ContentHash> recheck;
  std::optional<std::vector<wire::ContentHash>> selected = std::move(to_check);
  for (int pass = 0; pass < kCommitPasses; ++pass) {
    auto uploading = upload_missing_chunks(shared, {.item_id = job.row.item_id,
                                                    .path = job.source,
                                                    .file = &file,
                                                    .recheck = std::move(recheck),
                                                    .selected = std::move(selected),
                                                    .transfer = transfer});
    selected.reset();
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return reverted(job, std::move(uploaded.error()));
    if (staged_replaced(job)) co_return reverted(job, CoreError::file_changed());
    if (!transfer->live.load()) co_return CoreError::cancelled();

    auto committing = commit_upload(shared, {.row = row,
                                             .item = job.context.item,
                                             .file = file,
                                             .modified_at = modified_at,
                                             .staged = job.staged,
                                             .parent_node_id = *job.context.parent.node_id,
                                             .transfer = transfer,
                                             .lose_bookkeeping = seams.lose_bookkeeping});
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

// The source's content equals the item's hash: only the local bookkeeping is left, guarded by
// the stat taken before the hash.
struct UnchangedSource {
  ContentJob job;
  LocalStat stat;
};

// Chunked, the transfer journalled, the first chunk check selected and the request noted on the
// row: the network part is left.
struct ReadyToSend {
  ContentJob job;
  store::QueueUploadRow keyed;  // the row under the key the request goes with
  common::ChunkedFile file;
  TransferGuard guard;
  std::vector<wire::ContentHash> to_check;
};

using Prepared = std::variant<UploadOutcome, UnchangedSource, ReadyToSend>;

// The rest of the local part, one blocking job: the item turns Uploading, the source is
// chunked, the transfer registered, the hashes to check selected and the request noted on the
// row.
Prepared chunk_and_register(ContentJob job, const LocalStat& stat,
                            const ContentUploadSeams& seams) {
  EngineShared& shared = *job.owner;
  const store::ItemRow& item = job.context.item;
  if (item.local_state == store::LocalState::Dirty) {
    store::Tx tx = shared.db->lock();
    auto set = store::set_item_local_state(tx.connection(), item.id, store::LocalState::Uploading);
    if (!set) return explained(job, std::move(set.error()));
  }
  const std::optional<wire::ContentHash> expected =
      item.node_id ? item.content_hash : std::optional<wire::ContentHash>();
  auto chunked = chunk_source(shared, job.source, expected, seams);
  if (!chunked) {
    if (chunked.error().kind() == CoreError::Kind::Cancelled) {
      return UploadOutcome(std::move(chunked.error()));
    }
    return explained(job, reverted(job, std::move(chunked.error())));
  }
  if (std::holds_alternative<SourceMissing>(*chunked)) return source_missing(job);
  if (std::holds_alternative<SourceMarked>(*chunked)) return source_marked(job);
  if (std::holds_alternative<common::UnchangedContent>(*chunked)) {
    return UnchangedSource{.job = std::move(job), .stat = stat};
  }
  common::ChunkedFile& file = std::get<common::ChunkedFile>(*chunked);

  auto started =
      store::start_transfer(*shared.activity, item.id, store::kDirectionUpload, file.meta.size);
  if (!started) return explained(job, std::move(started.error()));
  TransferGuard guard{std::move(*started)};
  // Step 2 of the list above. Here, not in a blocking job of its own: nothing waits in between;
  // and under the lock the chunk check's reads took, as nothing else runs in between either.
  Result<std::vector<wire::ContentHash>> to_check;
  Result<std::optional<store::QueueUploadRow>> keyed;
  {
    store::Tx tx = shared.db->lock();
    to_check = select_hashes_to_check(tx.connection(), file, {});
    if (to_check) keyed = key_for_commit(tx, job.row, file.content_hash, commit_mtime(job, file));
  }
  if (!to_check) return explained(job, reverted(job, std::move(to_check.error())));
  if (!keyed) return explained(job, reverted(job, std::move(keyed.error())));
  // Queued again: the new row goes next.
  if (!*keyed) return explained(job, reverted(job, UploadDefer{}));
  return ReadyToSend{.job = std::move(job),
                     .keyed = std::move(**keyed),
                     .file = std::move(file),
                     .guard = std::move(guard),
                     .to_check = std::move(*to_check)};
}

// The frame's lease check, the context, the staged edit, the source and its stat; then the rest
// of the job's local part. Blocking.
Prepared prepare_content_job(std::shared_ptr<EngineShared> owner, const store::QueueUploadRow& row,
                             const ContentUploadSeams& seams) {
  EngineShared& shared = *owner;
  Result<bool> leased;
  Result<std::optional<store::UploadContext>> context;
  Result<std::optional<store::StagedRow>> staged;
  {
    store::Tx tx = shared.db->lock();
    Result<void> read = tx.read_transaction([&]() -> Result<void> {
      leased = store::has_open_eviction_lease(tx.connection(), row.item_id);
      if (leased && !*leased) context = store::load_upload_context(tx.connection(), row.item_id);
      if (context && *context) staged = store::load_staged(tx.connection(), row.item_id);
      return {};
    });
    if (!read) leased = std::unexpected(std::move(read.error()));
  }
  if (!leased) return UploadOutcome(std::move(leased.error()));
  if (*leased) return UploadOutcome(UploadDefer{kEvictionLeaseDelay});  // the file unread
  if (!context) return UploadOutcome(std::move(context.error()));
  if (!*context || (*context)->item.kind != store::ItemKind::File) {
    auto deleted = store::lock_and_delete_upload_row(*shared.db, row);
    if (!deleted) return UploadOutcome(std::move(deleted.error()));
    return UploadOutcome(UploadDone{});
  }
  if (!(*context)->parent.node_id) return UploadOutcome(UploadDefer{kParentPendingDelay});
  if (!staged) return UploadOutcome(std::move(staged.error()));

  ContentJob job{
      .owner = owner, .row = row, .context = std::move(**context), .staged = std::move(*staged)};
  if (job.staged) {
    if (!plain_staged_name(job.staged->file)) return source_missing(job);
    job.source = staged_path() / job.staged->file;
  } else if (shared.adapter->works_on_paths()) {
    auto path = store::relative_item_path({}, job.context.path);
    if (!path) return UploadOutcome(std::move(path.error()));
    job.source = std::move(*path);
  } else {
    return source_missing(job);
  }
  const auto stat = files::stat_local_beneath(shared.sync_root, job.source);
  if (!stat) return source_missing(job);
  return chunk_and_register(std::move(job), *stat, seams);
}

asio::awaitable<UploadOutcome> content_job(std::shared_ptr<EngineShared> owner,
                                           store::QueueUploadRow row, ContentUploadSeams seams) {
  // Everything up to the first request in one blocking job: no wait in between.
  auto preparing = common::spawn_blocking(
      [&]() -> Result<Prepared> { return prepare_content_job(owner, row, seams); });
  Result<Prepared> prepared = co_await std::move(preparing);
  if (!prepared) co_return std::move(prepared.error());  // the blocking job was lost
  if (auto* ended = std::get_if<UploadOutcome>(&*prepared)) co_return std::move(*ended);

  if (auto* unchanged = std::get_if<UnchangedSource>(&*prepared)) {
    const ContentJob& job = unchanged->job;
    auto settling = settle_unchanged_content(owner, row, job.context.item, job.staged,
                                             meta_of(unchanged->stat));
    UploadOutcome settled = co_await std::move(settling);
    if (std::holds_alternative<CoreError>(settled)) settled = reverted(job, std::move(settled));
    co_return explained(job, std::move(settled));
  }
  ReadyToSend& ready = std::get<ReadyToSend>(*prepared);
  auto sending = send_passes(ready.job, ready.keyed, ready.file, ready.guard.handle(),
                             std::move(ready.to_check), seams);
  UploadOutcome outcome = co_await std::move(sending);
  co_return explained(ready.job, std::move(outcome));
}

}  // namespace

common::ChunkFileParams upload_chunk_params(const EngineShared& shared) {
  const auto most = static_cast<std::uint32_t>(remote::kMaxChunkBytes);
  return {.max_file_size = shared.max_file_size,
          .chunk = {.chunk_min = shared.chunk_min,
                    .chunk_avg = shared.chunk_avg,
                    .chunk_max = std::min(shared.chunk_max, most)}};
}

asio::awaitable<UploadOutcome> run_content_upload(std::shared_ptr<EngineShared> shared,
                                                  store::QueueUploadRow row,
                                                  ContentUploadSeams seams) {
  auto job = content_job(std::move(shared), std::move(row), std::move(seams));
  co_return co_await std::move(job);
}

}  // namespace zimbrel::core::engine
