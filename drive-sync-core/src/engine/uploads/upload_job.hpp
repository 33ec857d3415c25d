#pragma once

// One row of the upload queue, run from end to end: the frame every operation shares (the
// eviction-lease check, the dispatch, the space-wide refusals READ_ONLY_SPACE and
// QUOTA_EXCEEDED) around the content, folder-creation, move and delete operations.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/uploads/content_upload.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// The problem reported once per QUOTA_EXCEEDED answer.
inline constexpr std::string_view kQuotaNotice =
    "storage is full; uploads for this folder are paused";

// The job of `row`; the caller writes its outcome into the row. An item being freed (an open
// eviction lease): Defer 500 ms, nothing read. Then the row's operation. READ_ONLY_SPACE from
// any of them: apply_read_only_space, Done (its error instead). QUOTA_EXCEEDED: the space is
// blocked and the notice sent (block_space_uploads); content and folder creations are then
// deferred by 0 with attempts kept (the worker skips them until a space refresh lifts the
// block), while moves and deletes, which the block does not hold back, end with the error, so
// they are retried later rather than at once. Other failures are the outcome as they come.
boost::asio::awaitable<UploadOutcome> run_upload_job(EngineContext context,
                                                     store::QueueUploadRow row,
                                                     ContentUploadSeams seams = {});

// One transaction: the space's upload_block set, the item set back to Dirty when Uploading; then,
// after the commit and with the lock released, the quota notice. On a failure nothing is sent.
// Blocking.
Result<void> block_space_uploads(EngineShared& shared, const Uuid& space_id, std::int64_t item_id);

}  // namespace zimbrel::core::engine
