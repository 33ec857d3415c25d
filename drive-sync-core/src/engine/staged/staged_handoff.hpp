#pragma once

#include <cstdint>
#include <filesystem>

#include "chunking/content_hash.hpp"
#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

// Hands an item's staged edit over to an adapter that does not work on paths: true when the
// staged content was installed, false when a download was requested instead (a Hydrated item
// without a staged edit becomes a Placeholder first). FileInUse for an open eviction lease, and
// without a staged edit for local changes or a queued content upload; NotFound "item {}" and
// "space"; Io; the FILE_TOO_LARGE server error of copy_and_hash for a staged file that grew;
// ContentHashMismatch "staged handoff" for one that shrank or whose hash differs; the adapter's
// error. The temporary copy is removed in every outcome; the staged file and row stay. The
// collected changes (a Downloaded record) are the caller's to deliver.
Result<bool> staged_handoff(EngineShared& shared, std::int64_t item_id,
                            events::ItemChangeList& changes);

// Copies at most `limit` + 1 bytes of `source` into `destination`, made new with O_EXCL: the
// BLAKE3 hash of the copy. More than `limit` bytes fail with the server error 413
// FILE_TOO_LARGE "file is {} bytes, the server accepts {}"; read and write failures are Io. A
// partly written destination is the caller's to remove.
Result<wire::ContentHash> copy_and_hash(int source, const std::filesystem::path& destination,
                                        std::uint64_t limit);

}  // namespace zimbrel::core::engine
