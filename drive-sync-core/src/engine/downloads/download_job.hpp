#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>

#include "engine/base/engine_context.hpp"
#include "engine/downloads/download_assembly.hpp"
#include "engine/downloads/download_commit.hpp"
#include "engine/downloads/download_outcome.hpp"
#include "store/download_queue.hpp"

namespace zimbrel::core::engine {

// What tests change in a download job; the worker uses none.
struct DownloadJobSeams {
  AssemblyWrite write;     // the assembler's write(2)
  SyncFolder sync_folder;  // the commit's folder flush
  // Runs on the blocking pool just before the commit's transaction: the world may change here.
  std::function<void()> before_commit;
};

// Carries one queue_download request to its end (the download job). Admission, in order: an open
// eviction lease Defers; (adapters off paths, user requests) hydrate_from_staged may settle it; a
// paused connection Defers; a lease opened meanwhile is FileInUse. A request that no longer
// applies (item gone, a folder, local work pending) has its row deleted under its gen and ends
// Done with no request to the server. Then the commit's checks run (download_would_land) before
// the server is asked: a download that would not land ends Done, its request deleted as the
// commit does it, or Defer when the request is put off for the scan; either costs no request.
// Then the node detail: node gone or NOT_FOUND, no version or grant, or the file already current
// deletes the row and ends Done. Then the manifest is checked (validate_manifest; Protocol "node
// detail without a manifest" when absent), the transfer journalled, the previous attempt's temp
// file kept as the partial file, and the chunks fetched (ChunkStream) into the assembler
// (kAssemblerQueue chunks ahead of the disk) with progress journalled and reported after each
// chunk. The first failed chunk in manifest order, or the assembler's failure, ends the job with
// that error; only ContentHashMismatch deletes the temp file, which otherwise stays for the next
// attempt. A verified file goes to commit_download, whose checks run again. The partial file is
// deleted at the end of the chunk phase. A lost blocking job is Cancelled. Dropped at any wait
// when the worker's race with shutdown is lost.
boost::asio::awaitable<DownloadOutcome> download_item(EngineContext context,
                                                      store::DownloadRequestRow row,
                                                      DownloadJobSeams seams = {});

}  // namespace zimbrel::core::engine
