#include "engine/downloads/download_job.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "engine/base/engine_seams.hpp"
#include "engine/base/internal_tmp.hpp"
#include "engine/downloads/chunk_fetch.hpp"
#include "engine/downloads/download_manifest.hpp"
#include "engine/downloads/download_temp.hpp"
#include "engine/downloads/hydrate_from_staged.hpp"
#include "remote/node_requests.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/runtime.hpp"
#include "store/eviction_checks.hpp"
#include "store/items.hpp"
#include "store/transfer_activity.hpp"
#include "store/transfer_start.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

DownloadOutcome failed(CoreError error) {
  return DownloadOutcome(std::in_place_type<CoreError>, std::move(error));
}

// The request no longer applies: its row goes (only under the served gen). A deletion that
// fails is the job's error, so the worker backs off instead of taking the row again at once.
DownloadOutcome settle(EngineShared& shared, const store::DownloadRequestRow& row) {
  auto deleted = store::lock_and_delete_download_request(*shared.db, row.item_id, row.gen);
  if (!deleted) return failed(std::move(deleted.error()));
  return DownloadDone{};
}

// Runs the assembler on the blocking pool; its result arrives on the receiver, which gives none
// when the pool dropped the job unrun (then the chunk receiver it held is dropped too).
common::OneshotReceiver<Result<void>> start_assembler(const fs::path& root, const fs::path& temp,
                                                      const wire::ContentHash& expected,
                                                      Micros modified_at,
                                                      common::Receiver<ChunkPieces> chunks,
                                                      AssemblyWrite write) {
  auto [result, receiver] = common::make_oneshot<Result<void>>();
  common::BlockingPool::Job job = [root, temp, expected, modified_at, chunks = std::move(chunks),
                                   write = std::move(write), result = std::move(result)]() mutable {
    result.send(
        assemble_download(root, temp, expected, modified_at, std::move(chunks), {.write = write}));
  };
  // A job the pool refuses is destroyed here with its sender: the result is none.
  if (common::Runtime* runtime = common::Runtime::current()) runtime->blocking_pool().submit(job);
  return std::move(receiver);
}

fs::path item_temp_path(std::int64_t item_id) {
  return internal_tmp_path() / download_temp_name(item_id);
}

// The commit's checks ahead of the node detail: a request put off until the scan sees where its
// file went would otherwise ask the server on every round (and fetch the whole file) only for the
// commit to refuse it. Put off, it is Deferred, not Done: nothing reached the server.
asio::awaitable<std::optional<DownloadOutcome>> refused_ahead(
    EngineShared& shared, const store::DownloadRequestRow& row, const Uuid& node_id,
    std::optional<std::int64_t> local_generation) {
  const DownloadCommit ahead{.item_id = row.item_id,
                             .node_id = node_id,
                             .gen = row.gen,
                             .local_generation = local_generation,
                             .temp = item_temp_path(row.item_id)};
  auto lands = co_await common::spawn_blocking([&] { return download_would_land(shared, ahead); });
  if (!lands) co_return failed(std::move(lands.error()));
  switch (*lands) {
    case DownloadLanding::Lands:
      co_return std::nullopt;
    case DownloadLanding::PutOff:
      co_return DownloadDefer{};
    case DownloadLanding::Refused:
      break;
  }
  co_return DownloadDone{};
}

struct ChunkPhase {
  const store::DownloadRequestRow& row;
  std::shared_ptr<ChunkFetchInput> input;
  const wire::Version& version;
  Micros modified_at = 0;
  fs::path temp;
};

// Fetches every chunk into the assembler; the first chunk failure in manifest order, a failed
// progress write, or else the assembler's result.
asio::awaitable<Result<void>> run_chunk_phase(EngineShared& shared, ChunkPhase phase,
                                              const DownloadJobSeams& seams) {
  const std::vector<wire::ChunkManifestEntry>& manifest = *phase.version.manifest;
  const std::uint64_t total = phase.version.size_bytes;
  auto [tx, rx] = common::make_channel<ChunkPieces>(kAssemblerQueue);
  auto assembled = start_assembler(shared.sync_root, phase.temp, phase.version.content_hash,
                                   phase.modified_at, std::move(rx), seams.write);
  std::optional<CoreError> held;
  {
    common::Sender<ChunkPieces> sender(std::move(tx));
    // Declared after the sender, so dropped first: the fetches stop before the channel ends.
    ChunkStream stream(phase.input, manifest);
    std::uint64_t done = 0;
    for (std::size_t index = 0;; ++index) {
      auto next = stream.next();
      auto chunk = co_await std::move(next);
      if (!chunk) break;
      if (!*chunk) {
        held = std::move(chunk->error());
        break;
      }
      done += manifest[index].size;  // chunks taken from disk count here, not in the handle
      auto send = sender.send(std::move(**chunk));
      if (!co_await std::move(send)) break;  // the assembler stopped; its result says why
      auto progress = store::update_transfer_progress(*phase.input->handle, done, total);
      if (!progress) {
        held = std::move(progress.error());
        break;
      }
      shared.events->current()->transfer_progress(shared.connection_id,
                                                  {.item_id = phase.row.item_id,
                                                   .done = done,
                                                   .total = total,
                                                   .direction = store::kDirectionDownload});
    }
  }
  auto wait = assembled.receive();
  auto result = co_await std::move(wait);
  if (held) co_return fail(std::move(*held));
  if (!result) co_return fail(CoreError::cancelled());
  co_return std::move(*result);
}

// Steps from the journal entry to the commit, for a request that still applies.
asio::awaitable<DownloadOutcome> transfer(const std::shared_ptr<EngineShared>& owner,
                                          const store::DownloadRequestRow& row,
                                          const wire::NodeDetail& detail,
                                          std::optional<std::int64_t> local_generation,
                                          const DownloadJobSeams& seams) {
  EngineShared& shared = *owner;
  const wire::Version& version = *detail.version;
  const fs::path temp = item_temp_path(row.item_id);
  const DownloadCommit commit{.item_id = row.item_id,
                              .node_id = detail.node.id,
                              .gen = row.gen,
                              .local_generation = local_generation,
                              .temp = temp,
                              .version_id = version.id,
                              .size = version.size_bytes,
                              .content_hash = version.content_hash,
                              .modified_at = detail.node.modified_at,
                              .manifest = *version.manifest};
  auto started = co_await common::spawn_blocking([&] {
    return store::start_transfer(*shared.activity, row.item_id, store::kDirectionDownload,
                                 version.size_bytes);
  });
  if (!started) co_return failed(std::move(started.error()));
  std::shared_ptr<store::TransferHandle> handle = std::move(*started);

  auto partial =
      co_await common::spawn_blocking([&] { return partial_path(shared.sync_root, temp); });

  auto input = std::make_shared<ChunkFetchInput>();
  input->shared = owner;  // chunk tasks may wind down after the job
  input->grant = std::make_shared<ChunkGrant>(*detail.chunk_grant, engine_clock(shared).now());
  input->node_id = detail.node.id;
  input->version_id = version.id;
  input->partial = partial;
  input->budget = make_chunk_budget();
  input->handle = handle;
  // Named first: a temporary with a destructor must not live across the suspension (GCC 12).
  auto phase = run_chunk_phase(shared, {row, input, version, detail.node.modified_at, temp}, seams);
  auto fetched = co_await std::move(phase);

  const bool mismatch = !fetched && fetched.error().kind() == CoreError::Kind::ContentHashMismatch;
  co_await common::spawn_blocking([&] {
    if (partial) remove_download_file(shared.sync_root, *partial);
    if (mismatch) remove_download_file(shared.sync_root, temp);
    if (!fetched) store::discard_unfinished_transfer(*handle);
  });
  if (!fetched) co_return failed(std::move(fetched.error()));

  auto committed = co_await common::spawn_blocking([&] {
    if (seams.before_commit) seams.before_commit();
    auto done = commit_download(shared, commit, seams.sync_folder);
    store::discard_unfinished_transfer(*handle);  // nothing left when the commit finished it
    return done;
  });
  if (!committed) co_return failed(std::move(committed.error()));
  co_return DownloadDone{};
}

// The item as the job starts it, with its local generation (adapters off paths only).
struct Admitted {
  std::optional<store::ItemRow> item;
  std::optional<std::int64_t> local_generation;
};

Result<Admitted> admit(EngineShared& shared, std::int64_t item_id) {
  auto tx = shared.db->lock();
  auto leased = store::has_open_eviction_lease(tx.connection(), item_id);
  if (!leased) return std::unexpected(std::move(leased.error()));
  if (*leased) return fail(CoreError::file_in_use());
  auto item = store::load_item(tx.connection(), item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  Admitted admitted{std::move(*item), std::nullopt};
  if (admitted.item && !shared.adapter->works_on_paths()) {
    auto generation = store::item_local_generation(tx.connection(), item_id);
    if (!generation) return std::unexpected(std::move(generation.error()));
    admitted.local_generation = *generation;
  }
  return admitted;
}

}  // namespace

asio::awaitable<DownloadOutcome> download_item(EngineContext context, store::DownloadRequestRow row,
                                               DownloadJobSeams seams) {
  EngineShared& shared = *context.shared;
  Result<bool> leased = [&] {
    auto tx = shared.db->lock();
    return store::has_open_eviction_lease(tx.connection(), row.item_id);
  }();
  if (!leased) co_return failed(std::move(leased.error()));
  if (*leased) co_return DownloadDefer{};

  if (!shared.adapter->works_on_paths() && row.priority == store::kUserPriority) {
    auto settled =
        co_await common::spawn_blocking([&] { return hydrate_from_staged(shared, row); });
    if (!settled) co_return failed(std::move(settled.error()));
    if (*settled) co_return DownloadDone{};
  }
  if (shared.scheduler->paused.load() != 0) co_return DownloadDefer{};

  auto admitted = admit(shared, row.item_id);
  if (!admitted) co_return failed(std::move(admitted.error()));
  const std::optional<store::ItemRow>& item = admitted->item;
  if (!item || !item->node_id || item->kind == store::ItemKind::Folder ||
      (item->local_state != store::LocalState::Placeholder &&
       item->local_state != store::LocalState::Hydrated)) {
    co_return settle(shared, row);
  }
  auto ahead = refused_ahead(shared, row, *item->node_id, admitted->local_generation);
  if (auto refused = co_await std::move(ahead)) co_return std::move(*refused);

  auto detail = co_await remote::get_node_detail(*shared.remote, *item->node_id);
  if (!detail) {
    if (detail.error().server_code() == ErrorCode::NotFound) co_return settle(shared, row);
    co_return failed(std::move(detail.error()));
  }
  if (!detail->version || !detail->chunk_grant || detail->node.deleted_at ||
      (item->local_state == store::LocalState::Hydrated &&
       item->version_id == detail->version->id)) {
    co_return settle(shared, row);
  }
  if (!detail->version->manifest) {
    co_return failed(CoreError::protocol("node detail without a manifest"));
  }
  auto valid = validate_manifest(*detail->version->manifest, detail->version->size_bytes);
  if (!valid) co_return failed(std::move(valid.error()));
  co_return co_await transfer(context.shared, row, *detail, admitted->local_generation, seams);
}

}  // namespace zimbrel::core::engine
