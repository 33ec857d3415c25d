#pragma once

// A content row's own earlier commits, kept on the row (store/upload_sent.hpp): the key its next
// create or commit goes under, and the server version that is this device's own commit whose
// local bookkeeping was lost (a crash, or a failed write, after the server had accepted it; how
// the next run finds it: the top of content_upload.cpp).

#include <optional>

#include "engine/base/engine_shared.hpp"
#include "store/state_db.hpp"
#include "store/upload_queue.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

// Before a create or commit of `content_hash` with `modified_at` under the row's key: a key that
// has already carried another content or time gets a fresh one, so that the server never meets
// one key with two bodies; then the request is recorded on the row (once), before it is sent. The
// row with the key to send under; none when the row was queued again or deleted meanwhile. One
// transaction under the caller's lock; blocking.
Result<std::optional<store::QueueUploadRow>> key_for_commit(store::Tx& tx,
                                                            store::QueueUploadRow row,
                                                            const wire::ContentHash& content_hash,
                                                            Micros modified_at);

// `node` stands in the item's place on the server (a CONFLICT's current node, or a NAME_TAKEN's
// existing node for a create). When it is live, no other item holds it, and its content hash is
// one this row has sent, it is this device's own earlier commit: the item takes it as the base
// of its next commit (the node's id when it had none, its size, time, hash and version; a staged
// edit's base too), an Uploading item turns Dirty, and the result is true. Otherwise nothing
// changes and the result is false. One transfer transaction; blocking.
Result<bool> adopt_own_commit(EngineShared& shared, const store::QueueUploadRow& row,
                              const wire::Node& node);

// Whether the live file node `node` holds content that the queued content upload of the item
// `item_id` has sent: the item's own create or commit, answered before its bookkeeping was
// stored. A node this device made once for another item, which another device may have changed
// since, is not. The caller holds the lock; errors are Database.
Result<bool> holds_content_sent_for(store::Connection& conn, std::int64_t item_id,
                                    const wire::Node& node);

}  // namespace zimbrel::core::engine
