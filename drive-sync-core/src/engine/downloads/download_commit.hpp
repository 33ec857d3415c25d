#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::engine {

// What a finished, verified download brings to its commit.
struct DownloadCommit {
  std::int64_t item_id = 0;
  Uuid node_id;
  std::int64_t gen = 0;  // the request generation served
  // Adapters off paths only: the item's local generation when the download began.
  std::optional<std::int64_t> local_generation;
  std::filesystem::path temp;  // the assembled file, relative to the sync root
  Uuid version_id;
  std::uint64_t size = 0;
  wire::ContentHash content_hash{};
  Micros modified_at = 0;
  std::vector<wire::ChunkManifestEntry> manifest;
};

// The commit's own step after the file is put in place at `path` (below `root`): an fsync of the
// folder it landed in and of each folder above it up to the root (sync_parents_beneath, as the
// install may have made folders), so that the rename is on disk before the row says Hydrated.
// Tests replace it.
using SyncFolder = std::function<Result<void>(const std::filesystem::path& root,
                                              const std::filesystem::path& path)>;

// Makes a verified download part of the connection's state, in one BEGIN IMMEDIATE transaction
// on an adapter that works on paths (two around the install on one that does not):
// download_commit_checks; then the item's server fields and Hydrated, the file put in place by
// install_file_item, its folders flushed (`sync_folder`) before COMMIT, the
// file's stat as installed (read from the temp file before the rename), last_used, chunks_local set
// to exactly the manifest, the request of the served gen deleted (a newer one stays), the transfer
// rows finished and a "downloaded" change, which reaches the event sink after COMMIT with no lock
// held. A download that no longer applies commits the checks' deletions and succeeds too. Any
// failure rolls back and is returned (NotFound "item {}" when the item vanished within the
// transaction); a rename already done stays. Blocking: runs on the blocking pool.
Result<void> commit_download(EngineShared& shared, const DownloadCommit& in,
                             const SyncFolder& sync_folder = {});

// Whether a download would land, by the commit's checks run ahead of it.
enum class DownloadLanding : std::uint8_t {
  Lands,
  Refused,  // the request was deleted, or stays for newer local content
  PutOff,   // the request stays for the scan, due at the checks' `retry_at`
};

// The commit's checks (download_commit_checks) before the server is asked for anything, in a
// BEGIN IMMEDIATE transaction of their own. When the download would not land, what the checks
// do then is committed as the commit would commit it (the request deleted, or put off for the
// scan, and the temp file, a failed attempt's bytes, removed), so that a request that cannot land
// costs no request to the server. Reads only the item, node, gen, local generation and temp of
// `in`. Errors are the checks' (FileInUse for an open lease) or the database's. Blocking: runs on
// the blocking pool.
Result<DownloadLanding> download_would_land(EngineShared& shared, const DownloadCommit& in);

}  // namespace zimbrel::core::engine
