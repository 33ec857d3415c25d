/*
 * Keeps a record, on a content upload's row, of each body sent and the key it went under, and
 * later uses it to recognise a server node as the result of one of those requests. key_for_commit
 * settles the key and stores the record; adopt_own_commit and holds_content_sent_for compare a
 * node's content hash with the stored records. The order matters: a commit whose answer was lost
 * can be recognised only because its record was stored before the request went out.
 */
#include "engine/uploads/own_commits.hpp"

#include <algorithm>
#include <vector>

#include "engine/base/job_changes.hpp"
#include "engine/uploads/created_node.hpp"
#include "store/item_by_node.hpp"
#include "store/items.hpp"
#include "store/staged.hpp"
#include "store/upload_context.hpp"
#include "store/upload_queue.hpp"
#include "store/upload_sent.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {

// Three cases, for a row whose key is K and which has sent content A under it. A again with the
// same time: the record exists, K is kept and nothing is written. Content B: K has carried another
// body, so a fresh key replaces it on the row and B is recorded under that. A row with no record
// under K: K is kept and the request recorded.
Result<std::optional<store::QueueUploadRow>> key_for_commit(store::Tx& tx,
                                                            store::QueueUploadRow row,
                                                            const wire::ContentHash& content_hash,
                                                            Micros modified_at) {
  store::Connection& conn = tx.connection();
  // The write lock is taken at the start, so the records loaded here are still the row's records
  // when the new one is written from them.
  return tx.immediate_transaction([&]() -> Result<std::optional<store::QueueUploadRow>> {
    auto sent = store::load_sent_commits(conn, row.id);
    if (!sent) return std::unexpected(std::move(sent.error()));
    const store::SentCommit request{
        .key = row.idem_key, .content_hash = content_hash, .modified_at = modified_at};
    // A retry of the same request is noted once: repeats must not push older contents out.
    if (std::find(sent->begin(), sent->end(), request) != sent->end()) {
      // This path writes nothing, so no guarded write would notice a row that was queued again or
      // deleted; the key is checked explicitly instead.
      auto current = store::upload_row_current(conn, row.id, row.idem_key);
      if (!current) return std::unexpected(std::move(current.error()));
      if (!*current) return std::nullopt;
      return std::optional<store::QueueUploadRow>(std::move(row));
    }
    // The time counts as well as the hash: the same bytes with a new modification time make
    // another request body. Records under other keys don't matter here.
    const bool other_body = std::any_of(sent->begin(), sent->end(), [&](const auto& s) {
      return s.key == row.idem_key &&
             (s.content_hash != content_hash || s.modified_at != modified_at);
    });
    if (other_body) {
      const Uuid fresh = new_uuid_v7();
      auto replaced = store::replace_upload_key(conn, row.id, row.idem_key, fresh);
      if (!replaced) return std::unexpected(std::move(replaced.error()));
      if (!*replaced) return std::nullopt;
      // The caller's copy must follow the stored key: the record below is guarded by it, and the
      // request is sent under it.
      row.idem_key = fresh;
    }
    auto recorded = store::record_sent_commit(
        conn, row.id, row.idem_key,
        {.key = row.idem_key, .content_hash = content_hash, .modified_at = modified_at}, *sent);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    if (!*recorded) return std::nullopt;
    return std::optional<store::QueueUploadRow>(std::move(row));
  });
}

namespace {

// Matches on the hash alone, under whichever key or time it was sent. The node must have a content
// hash; both callers test for it first.
bool sent_content_of(const std::vector<store::SentCommit>& sent, const wire::Node& node) {
  return std::any_of(sent.begin(), sent.end(), [&](const store::SentCommit& s) {
    return s.content_hash == *node.content_hash;
  });
}

// Every test that can answer false comes before the first write, so a false result leaves the
// item, its staged edit and the row untouched. The row itself isn't deleted on success either: it
// still has the item's current content to send.
Result<bool> adopt_steps(EngineShared& shared, store::Connection& conn,
                         const store::QueueUploadRow& row, const wire::Node& node,
                         events::ItemChangeList& changes) {
  if (!node.content_hash || node.deleted_at) return false;
  auto sent = store::load_sent_commits(conn, row.id);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!sent_content_of(*sent, node)) return false;
  auto context = store::load_upload_context(conn, row.item_id);
  if (!context) return std::unexpected(std::move(context.error()));
  if (!*context) return false;
  const store::ItemRow& item = (*context)->item;
  auto holder = store::item_by_node_id(conn, node.id);
  if (!holder) return std::unexpected(std::move(holder.error()));
  // The item itself may be the holder, which is the usual case for a commit; only another item's
  // claim on the node rules it out.
  if (*holder && (*holder)->id != item.id) return false;
  if (item.node_id && *item.node_id != node.id) return false;

  // Without a node id the lost answer was that of a create, so the node is first put on the item.
  // After a lost commit the id is already there and only the fields below change.
  if (!item.node_id) {
    if (auto applied = apply_created_node(shared, conn, item.id, node, changes); !applied) {
      return std::unexpected(std::move(applied.error()));
    }
  }
  // The parent and name passed are the item's own, so a local move or rename not yet on the server
  // isn't undone by the node's older place.
  if (auto set = store::set_item_remote_fields(
          conn, item.id, item.parent_id, item.name, static_cast<std::int64_t>(node.size_bytes),
          node.modified_at, node.content_hash, node.current_version_id);
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  // Its content goes up next, as any local change (the scan passes over Uploading items).
  if (item.local_state == store::LocalState::Uploading) {
    auto dirty = store::set_item_local_state(conn, item.id, store::LocalState::Dirty);
    if (!dirty) return std::unexpected(std::move(dirty.error()));
  }
  // A staged edit made on the version the lost commit replaced is an edit of that commit now.
  auto staged = store::load_staged(conn, item.id);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // A staged edit without a base version wasn't made on a server version, so it has no base to
  // move forward.
  if (*staged && (*staged)->base_version) {
    store::StagedRow moved = **staged;
    moved.base_version = node.current_version_id;
    if (auto put = store::put_staged(conn, moved); !put) {
      return std::unexpected(std::move(put.error()));
    }
  }
  return true;
}

}  // namespace

Result<bool> adopt_own_commit(EngineShared& shared, const store::QueueUploadRow& row,
                              const wire::Node& node) {
  return transfer_transaction(shared,
                              [&](store::Connection& conn, events::ItemChangeList& changes) {
                                return adopt_steps(shared, conn, row, node, changes);
                              });
}

// Reads only, and starts from the item because its caller has a node and no row. An item with no
// content upload queued has no records to compare, so the answer is false.
Result<bool> holds_content_sent_for(store::Connection& conn, std::int64_t item_id,
                                    const wire::Node& node) {
  if (!node.content_hash || node.deleted_at) return false;
  auto row = store::queued_upload_op(conn, item_id, store::UploadOp::Content);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return false;
  auto sent = store::load_sent_commits(conn, (*row)->id);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return sent_content_of(*sent, node);
}

}  // namespace zimbrel::core::engine
