#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "local/folder_adapter.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// What the download commit re-checks inside its transaction.
struct CommitCheckInput {
  std::int64_t item_id = 0;
  Uuid node_id;  // the node the download was for
  std::int64_t gen = 0;
  // The temp file (relative to the sync root), removed when the download no longer applies.
  std::filesystem::path temp;
  // Adapters off paths only: the item's local generation when the download began.
  std::optional<std::int64_t> local_generation;
  // When a request whose file went before the scan saw it runs again.
  Micros retry_at = 0;
};

// How long a download whose file went waits for the scan to see where.
inline constexpr std::chrono::milliseconds kEntryGoneDelay{2000};

// The download still applies: the rows as loaded inside the transaction.
struct CommitProceed {
  store::ItemRow item;
  store::SpaceRow space;
  // On paths: the file id of the entry the checks judged at the item's path, none when nothing
  // stood there. The install replaces that entry only (entry_as_checked).
  std::optional<std::uint64_t> entry;
};
// It no longer applies: the temp file is gone and, unless only the local generation moved on or
// the request is put off for the scan, the request of the served gen too. The caller commits what
// was deleted and ends with Done.
struct CommitSkip {
  bool put_off = false;  // the request stays, due at `retry_at`
};

using CommitCheck = std::variant<CommitProceed, CommitSkip>;

// The checks, in order: an open eviction lease (FileInUse); the item gone; not Placeholder or
// Hydrated, or no longer the node downloaded; its space gone; (off paths) a local generation
// that moved on, which keeps the request; then what is on disk or pending locally.
//
// On paths the file at the item's path must be what the engine last recorded, by the rule the
// local scan uses to see an edit (size and modification time): a Placeholder proceeds when
// nothing is there and none was ever made, or when its placeholder is unchanged; a Hydrated item
// only when its file is unchanged and keeps its recorded inode. Anything else (an edit of the
// same size, a file saved over a placeholder, a placeholder deleted, a link or folder put there)
// is the user's and is never overwritten: skip, and the scan will see the change. A Hydrated
// item with nothing at its path (moved or deleted, alone or with a folder above it, before the
// scan saw it) keeps its request, put off until `retry_at`: the scan meanwhile finds a version
// on its way and puts a deleted entry back (or records the move, where the retry lands), so that
// the version asked for is never deleted with it. A folder on the way that the engine may not
// search fails as FileInUse: the request and the temp file stay for a retry. Off paths: a staged
// edit or a queued content upload skips. Runs inside the caller's transaction under its lock;
// errors are the database's.
Result<CommitCheck> download_commit_checks(store::Connection& conn,
                                           const local::FolderAdapter& adapter,
                                           const std::filesystem::path& sync_root,
                                           const CommitCheckInput& in);

// Whether the entry at `path` (relative to the sync root) is still the one the checks judged:
// the user may move, delete or make it between the checks and the install.
bool entry_as_checked(const std::filesystem::path& sync_root, const std::filesystem::path& path,
                      const std::optional<std::uint64_t>& entry);

// The request put off for the scan (as for a Hydrated entry gone), the temp file removed.
Result<void> put_off_for_scan(store::Connection& conn, const std::filesystem::path& sync_root,
                              const CommitCheckInput& in);

}  // namespace zimbrel::core::engine
