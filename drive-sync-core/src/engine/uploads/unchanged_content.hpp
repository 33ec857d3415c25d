#pragma once

// A file whose bytes equal its item's hash needs no upload. But the pull leaves the node of a
// Dirty item to its upload (a newer version is not applied over it, a delete keeps the file),
// so before the item settles the server is asked what became of its node.

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "chunking/file_meta.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/uploads/upload_outcome.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"
#include "store/upload_queue.hpp"

namespace zimbrel::core::engine {

// GET the item's node. Gone or deleted: the kept file is to be created anew (the item forgets the
// node, its content upload is queued again, Defer 0). Otherwise the item settles as the
// unchanged-content step does, and when the node holds another version than the one the bytes
// are (the staged edit's base, else the item's version) that version is asked for as a download.
// A failed request is the outcome and nothing settles.
boost::asio::awaitable<UploadOutcome> settle_unchanged_content(
    std::shared_ptr<EngineShared> shared, store::QueueUploadRow row, store::ItemRow item,
    std::optional<store::StagedRow> staged, common::FileMeta hashed_from);

}  // namespace zimbrel::core::engine
