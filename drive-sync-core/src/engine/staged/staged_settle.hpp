#pragma once

// What a finished upload does with the staged edit it was made from.

#include <optional>
#include <variant>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/staged.hpp"
#include "store/upload_context.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// The upload was made from the file in the sync root.
struct NoStaged {};
// The item's staged row is still the one the upload was made from; it was deleted and is here.
struct StagedConsumed {
  store::StagedRow row;
};
// The staged row is gone, or a newer edit replaced it (the item is then Dirty with a content
// upload queued).
struct StagedSuperseded {};

using StagedOutcome = std::variant<NoStaged, StagedConsumed, StagedSuperseded>;

// All run inside the caller's transaction under its lock; errors are the statements' unless
// said otherwise.

// True when the item's staged edit is no longer `staged` (the row is gone or names another
// file, compared byte for byte); false without `staged`.
Result<bool> staged_edit_replaced(store::Connection& conn, std::int64_t item_id,
                                  const std::optional<store::StagedRow>& staged);

// Settles `staged` (none: NoStaged) against the item's current staged row, compared by its
// file name byte for byte. A replaced edit makes the item Dirty and queues a content upload
// (with the item's node id) only when none is queued.
Result<StagedOutcome> settle_staged_edit(store::Connection& conn, const store::QueueUploadRow& row,
                                         const std::optional<store::StagedRow>& staged);

// The item after an upload of the consumed staged edit `staged`: Hydrated with the staged size
// and time when the shell holds the content; else a placeholder of `node` when given
// (adopt_server_node), else a placeholder. Reports the item and deletes the queue row if its
// key is unchanged. An item gone meanwhile is NotFound "item {}".
Result<void> finish_staged_upload(const EngineShared& shared, store::Connection& conn,
                                  const store::QueueUploadRow& row,
                                  const store::UploadContext& context,
                                  const store::StagedRow& staged,
                                  const std::optional<wire::Node>& node,
                                  events::ItemChangeList& changes);

// Makes `item` a placeholder of `node`: the node's size, time, hash and version, no local file,
// no local chunks, no queued content upload; the adapter materialises it and its stat is
// refreshed. A file with content is then downloaded: asked for at once with `ask_download`,
// else by the policy when its effective pin is AlwaysLocal. Reports the item. Errors of the
// adapter and of the stat refresh are returned as they come.
Result<void> adopt_server_node(const EngineShared& shared, store::Connection& conn,
                               const store::UploadContext& context, const store::ItemRow& item,
                               const wire::Node& node, bool ask_download,
                               events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
