#include "engine/downloads/download_commit_checks.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "engine/base/awaited_file.hpp"
#include "engine/downloads/download_temp.hpp"
#include "files/beneath.hpp"
#include "local/placeholder.hpp"
#include "store/download_queue.hpp"
#include "store/eviction_checks.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {
namespace {

using store::LocalState;

// The temp file goes, and the request of the served gen with it (never a newer one).
Result<CommitCheck> abandon(store::Connection& conn, const std::filesystem::path& root,
                            const CommitCheckInput& in) {
  remove_download_file(root, in.temp);
  auto deleted = store::delete_download_request(conn, in.item_id, in.gen);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return CommitSkip{};
}

// The request stays for the scan to decide, put off; the temp file goes.
Result<CommitCheck> await_scan(store::Connection& conn, const std::filesystem::path& root,
                               const CommitCheckInput& in) {
  remove_download_file(root, in.temp);
  auto deferred = store::defer_download_row(conn, in.item_id, in.gen, in.retry_at);
  if (!deferred) return std::unexpected(std::move(deferred.error()));
  return CommitSkip{.put_off = true};
}

enum class Landing : std::uint8_t { Replace, Skip, AwaitScan, OutOfReach };

struct Judged {
  Landing landing = Landing::Skip;
  std::optional<std::uint64_t> entry;  // the file id of what stood there
};

// Whether the entry at the item's path may be replaced by the download: see the header.
Result<Judged> entry_landing(store::Connection& conn, const std::filesystem::path& root,
                             const store::ItemRow& row) {
  auto rel = store::item_path(conn, row.id);
  if (!rel) {
    // A broken parent chain gives the download no place to land.
    if (rel.error().kind() == CoreError::Kind::Database) return std::unexpected(rel.error());
    return Judged{Landing::Skip};
  }
  auto path = store::relative_item_path(root, *rel);
  // A path that cannot be reached is nothing to write over.
  if (!path) return Judged{Landing::Skip};
  auto seen = files::lstat_beneath(root, *path);
  if (!seen) {
    // A folder on the way that the engine may not search hides what stands there: it is neither
    // to be written over nor taken for gone, and the version waits until the folder opens.
    if (files::is_permission_error(seen.error())) return Judged{Landing::OutOfReach};
    const bool gone = files::is_os_error(seen.error(), ENOENT);
    if (row.local_state == LocalState::Placeholder) {
      // Nothing there: only a placeholder never made (a file arriving whole) lands now. One
      // that was made and is gone was deleted by the user; the scan sends that delete.
      return Judged{gone && entry_never_made(row) ? Landing::Replace : Landing::Skip};
    }
    // A file moved or deleted before the scan saw it. The pull has gone past the version asked
    // for: without its request the scan would take the entry, or a folder above it, for deleted,
    // and that delete would take the version this device never held.
    return Judged{gone ? Landing::AwaitScan : Landing::Skip};
  }
  if (!S_ISREG(seen->st_mode)) return Judged{Landing::Skip};
  auto entry = files::stat_local_beneath(root, *path);
  if (!entry || entry->is_dir) return Judged{Landing::Skip};
  const auto size = static_cast<std::int64_t>(entry->size);
  const bool recorded = row.local_size && row.local_mtime && *row.local_size == size;
  const auto landing = [&](bool replace) {
    return Judged{.landing = replace ? Landing::Replace : Landing::Skip, .entry = entry->file_id};
  };
  if (row.local_state == LocalState::Placeholder) {
    // Bytes written into the placeholder are the user's, whatever its size and time say: the
    // scan judges them (engine/scan/marked_file.hpp).
    const auto marked = local::marked_content(root, *path, row.size);
    if (marked && *marked != local::MarkedContent::Untouched) return landing(false);
    if (recorded && entry->mtime == *row.local_mtime) return landing(true);
    return landing(size == row.size && entry->mtime == row.mtime);
  }
  const bool same_file =
      row.file_id && entry->file_id && static_cast<std::uint64_t>(*row.file_id) == *entry->file_id;
  return landing(recorded && entry->mtime == *row.local_mtime && same_file);
}

}  // namespace

bool entry_as_checked(const std::filesystem::path& sync_root, const std::filesystem::path& path,
                      const std::optional<std::uint64_t>& entry) {
  auto seen = files::lstat_beneath(sync_root, path);
  if (!seen) return !entry && files::is_os_error(seen.error(), ENOENT);
  return entry && static_cast<std::uint64_t>(seen->st_ino) == *entry;
}

Result<void> put_off_for_scan(store::Connection& conn, const std::filesystem::path& sync_root,
                              const CommitCheckInput& in) {
  auto put_off = await_scan(conn, sync_root, in);
  if (!put_off) return std::unexpected(std::move(put_off.error()));
  return {};
}

Result<CommitCheck> download_commit_checks(store::Connection& conn,
                                           const local::FolderAdapter& adapter,
                                           const std::filesystem::path& sync_root,
                                           const CommitCheckInput& in) {
  auto leased = store::has_open_eviction_lease(conn, in.item_id);
  if (!leased) return std::unexpected(std::move(leased.error()));
  if (*leased) return fail(CoreError::file_in_use());

  auto loaded = store::load_item(conn, in.item_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return abandon(conn, sync_root, in);
  store::ItemRow& row = **loaded;
  if ((row.local_state != LocalState::Placeholder && row.local_state != LocalState::Hydrated) ||
      row.node_id != in.node_id) {
    return abandon(conn, sync_root, in);
  }

  auto space = store::load_space(conn, row.space_id);
  if (!space) return std::unexpected(std::move(space.error()));
  if (!*space) return abandon(conn, sync_root, in);

  if (in.local_generation &&
      store::local_generation_changed(conn, in.item_id, *in.local_generation)) {
    remove_download_file(sync_root, in.temp);  // the request stays for the newer content
    return CommitSkip{};
  }

  if (adapter.works_on_paths()) {
    auto judged = entry_landing(conn, sync_root, row);
    if (!judged) return std::unexpected(std::move(judged.error()));
    if (judged->landing == Landing::OutOfReach) return fail(CoreError::file_in_use());
    if (judged->landing == Landing::AwaitScan) return await_scan(conn, sync_root, in);
    if (judged->landing == Landing::Skip) return abandon(conn, sync_root, in);
    return CommitProceed{std::move(row), std::move(**space), judged->entry};
  } else {
    auto staged = store::load_staged(conn, in.item_id);
    if (!staged) return std::unexpected(std::move(staged.error()));
    auto queued = store::upload_op_queued(conn, in.item_id, store::UploadOp::Content);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (*staged || *queued) return abandon(conn, sync_root, in);
  }
  return CommitProceed{std::move(row), std::move(**space)};
}

}  // namespace zimbrel::core::engine
