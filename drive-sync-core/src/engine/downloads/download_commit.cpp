// The download commit. Durable steps, in order, on an adapter that works on paths:
//   1. the assembled temp file was fsynced by the assembler before this runs;
//   2. under BEGIN IMMEDIATE the checks pass and the row is updated (not yet visible);
//   3. install_file_item renames the temp file onto the item's path;
//   4. the folder holding it (and those above, which the install may have made) is fsynced, so
//      the rename survives a power loss;
//   5. COMMIT makes the row say Hydrated at the new version, with the stat the temp file had.
// A crash before 5 leaves the old row: with the rename lost (before 4) the placeholder or old
// file is still there, or for a file arriving whole (its placeholder never made) still nothing,
// and the download runs again; with it kept, the scan finds the new file where the row expects
// the old one (or, never made, a file of the server's size and time, which it records as the
// entry) and the download runs again too. Without step 4 a power loss could keep the COMMIT but
// lose the rename: a Hydrated row over the old placeholder, which the scan would take for a
// local edit and upload, or over nothing, which it would take for a delete.
#include "engine/downloads/download_commit.hpp"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include "engine/base/item_record.hpp"
#include "engine/base/job_changes.hpp"
#include "engine/base/local_time.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/conflicts/copy_mode.hpp"
#include "engine/downloads/download_commit_checks.hpp"
#include "events/item_change.hpp"
#include "files/beneath.hpp"
#include "files/durable.hpp"
#include "store/download_queue.hpp"
#include "store/freed_modes.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"
#include "store/transfer_activity.hpp"
#include "values/retry_policy.hpp"

namespace zimbrel::core::engine {
namespace {

using store::Connection;

CommitCheckInput check_input(const EngineShared& shared, const DownloadCommit& in) {
  return {.item_id = in.item_id,
          .node_id = in.node_id,
          .gen = in.gen,
          .temp = in.temp,
          .local_generation = in.local_generation,
          .retry_at = micros_after(engine_now_micros(shared),
                                   std::chrono::microseconds(kEntryGoneDelay).count())};
}

// The item's server fields at the downloaded version and Hydrated, read back as an Item.
Result<store::Item> mark_hydrated(EngineShared& shared, Connection& conn, const DownloadCommit& in,
                                  const CommitProceed& go) {
  if (in.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(CoreError::protocol("file size out of range"));
  }
  auto fields = store::set_item_remote_fields(conn, in.item_id, go.item.parent_id, go.item.name,
                                              static_cast<std::int64_t>(in.size), in.modified_at,
                                              in.content_hash, in.version_id);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto state = store::set_item_local_state(conn, in.item_id, store::LocalState::Hydrated);
  if (!state) return std::unexpected(std::move(state.error()));
  auto row = store::load_item(conn, in.item_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", in.item_id)));
  return item_record(shared, conn, **row, go.space);
}

// The local file as recorded, last_used, the chunks, the request, the journal and the event.
Result<void> record_download(EngineShared& shared, Connection& conn, const DownloadCommit& in,
                             const store::Item& item, const std::optional<LocalStat>& file,
                             events::ItemChangeList& changes) {
  std::optional<std::int64_t> file_id, size, mtime;
  if (file) {
    if (file->file_id) file_id = static_cast<std::int64_t>(*file->file_id);
    size = static_cast<std::int64_t>(file->size);
    mtime = file->mtime;
  }
  auto local = store::set_item_local_file(conn, in.item_id, file_id, size, mtime);
  if (!local) return local;
  const Micros now = engine_now_micros(shared);
  if (auto used = store::set_item_last_used(conn, in.item_id, now); !used) return used;
  if (auto gone = store::delete_item_chunks(conn, in.item_id); !gone) return gone;
  for (const wire::ChunkManifestEntry& e : in.manifest) {
    auto rec = store::record_local_chunk(conn, e.hash, in.item_id,
                                         static_cast<std::int64_t>(e.offset), e.size, now);
    if (!rec) return rec;
  }
  if (auto served = store::delete_download_request(conn, in.item_id, in.gen); !served) {
    return served;
  }
  auto finished = store::finish_transfer_rows(conn, in.item_id, store::kDirectionDownload, now);
  if (!finished) return finished;
  events::push_item_change(changes, events::ItemDownloaded{item});
  return {};
}

// The mode the version gets where no file with a mode of its own stands at its name: the one
// it had when it was freed (its placeholder is 000), else that of the user's version moved to a
// conflict copy; none gives the mode of a new file.
Result<std::optional<mode_t>> arrival_mode(Connection& conn, const std::filesystem::path& root,
                                           const store::Item& item) {
  auto freed = store::take_freed_mode(conn, item.id);
  if (!freed || *freed) return freed;
  return conflict_copy_mode(conn, root, item);
}

Result<void> commit_on_paths(EngineShared& shared, const DownloadCommit& in,
                             const SyncFolder& sync_folder, events::ItemChangeList& changes) {
  const std::filesystem::path& root = shared.sync_root;
  const CommitCheckInput checked = check_input(shared, in);
  auto tx = shared.db->lock();
  Connection& conn = tx.connection();
  bool entry_changed = false;
  auto done = conn.immediate_transaction([&]() -> Result<void> {
    auto check = download_commit_checks(conn, *shared.adapter, root, checked);
    if (!check) return std::unexpected(std::move(check.error()));
    const auto* go = std::get_if<CommitProceed>(&*check);
    if (go == nullptr) return {};  // commit what the checks deleted
    auto item = mark_hydrated(shared, conn, in, *go);
    if (!item) return std::unexpected(std::move(item.error()));
    // The version's stat, read before the rename (which keeps inode, size and time): a write
    // landing on the file in place before COMMIT must read as a local edit, not as the download.
    const auto downloaded = files::stat_local_beneath(root, in.temp);
    auto mode_if_new = arrival_mode(conn, root, *item);
    if (!mode_if_new) return std::unexpected(std::move(mode_if_new.error()));
    auto path = store::relative_item_path(root, item->path);
    if (!path) return std::unexpected(std::move(path.error()));
    // The user keeps working while the checks run: a placeholder moved away since would be
    // replaced by a new file at its old name, and the moved one, no row's, removed as a stray.
    if (!entry_as_checked(root, *path, go->entry)) {
      entry_changed = true;
      return fail(CoreError::file_in_use());
    }
    auto installed = shared.adapter->install_file_item(*item, root / in.temp, *mode_if_new);
    if (!installed) return installed;
    auto synced = sync_folder ? sync_folder(root, *path) : files::sync_parents_beneath(root, *path);
    if (!synced) return synced;
    return record_download(shared, conn, in, *item, downloaded, changes);
  });
  if (done || !entry_changed) return done;
  // Rolled back: the request waits for the scan to record what the user did, as when the
  // checks find the entry gone.
  return conn.immediate_transaction([&] { return put_off_for_scan(conn, root, checked); });
}

// Off paths the adapter may take its time, so it installs between two transactions: the first
// checks and builds the Item, the second checks again and records.
Result<void> commit_off_paths(EngineShared& shared, const DownloadCommit& in,
                              events::ItemChangeList& changes) {
  const std::filesystem::path& root = shared.sync_root;
  Result<std::optional<store::Item>> first = [&] {
    auto tx = shared.db->lock();
    Connection& conn = tx.connection();
    return conn.immediate_transaction([&]() -> Result<std::optional<store::Item>> {
      auto check = download_commit_checks(conn, *shared.adapter, root, check_input(shared, in));
      if (!check) return std::unexpected(std::move(check.error()));
      const auto* go = std::get_if<CommitProceed>(&*check);
      if (go == nullptr) return std::nullopt;
      auto item = item_record(shared, conn, go->item, go->space);
      if (!item) return std::unexpected(std::move(item.error()));
      return std::optional<store::Item>(std::move(*item));
    });
  }();
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return {};
  auto installed = shared.adapter->install_file_item(**first, root / in.temp, std::nullopt);
  if (!installed) return installed;

  auto tx = shared.db->lock();
  Connection& conn = tx.connection();
  return conn.immediate_transaction([&]() -> Result<void> {
    auto check = download_commit_checks(conn, *shared.adapter, root, check_input(shared, in));
    if (!check) return std::unexpected(std::move(check.error()));
    const auto* go = std::get_if<CommitProceed>(&*check);
    if (go == nullptr) return {};
    auto item = mark_hydrated(shared, conn, in, *go);
    if (!item) return std::unexpected(std::move(item.error()));
    const LocalStat recorded{.size = in.size, .mtime = in.modified_at};
    return record_download(shared, conn, in, *item, recorded, changes);
  });
}

}  // namespace

Result<DownloadLanding> download_would_land(EngineShared& shared, const DownloadCommit& in) {
  auto tx = shared.db->lock();
  Connection& conn = tx.connection();
  return conn.immediate_transaction([&]() -> Result<DownloadLanding> {
    auto check =
        download_commit_checks(conn, *shared.adapter, shared.sync_root, check_input(shared, in));
    if (!check) return std::unexpected(std::move(check.error()));
    if (std::holds_alternative<CommitProceed>(*check)) return DownloadLanding::Lands;
    return std::get<CommitSkip>(*check).put_off ? DownloadLanding::PutOff
                                                : DownloadLanding::Refused;
  });
}

Result<void> commit_download(EngineShared& shared, const DownloadCommit& in,
                             const SyncFolder& sync_folder) {
  // Nothing lands in a root swapped for another folder since the engine started.
  if (auto ours = check_root(shared); !ours) return ours;
  events::ItemChangeList changes;
  Result<void> done = shared.adapter->works_on_paths()
                          ? commit_on_paths(shared, in, sync_folder, changes)
                          : commit_off_paths(shared, in, changes);
  // After COMMIT and with no lock held; a rolled-back commit has nothing to tell.
  if (done) deliver_transfer_changes(shared, changes);
  return done;
}

}  // namespace zimbrel::core::engine
