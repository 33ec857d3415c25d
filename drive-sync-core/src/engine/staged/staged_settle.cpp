/*
 * Settles the item rows once an upload has been made from a staged edit. staged_edit_replaced only
 * asks whether that edit is still current; settle_staged_edit asks the same and acts on it,
 * deleting the staged row or queueing the newer edit. finish_staged_upload takes a consumed row
 * and leaves the item Hydrated or a Placeholder, by way of adopt_server_node when a node is given.
 * Each function returns at its first failing step with the earlier writes made, so undoing them is
 * left to the caller's transaction. Item changes are only appended to the caller's list here.
 */
#include "engine/staged/staged_settle.hpp"

#include <fmt/format.h>

#include "engine/base/item_record.hpp"
#include "engine/base/refresh_local_stat.hpp"
#include "store/download_queue.hpp"
#include "store/items.hpp"
#include "store/local_chunks.hpp"

namespace zimbrel::core::engine {
namespace {

// A failed statement and a missing row are kept apart: the first passes on the store's error, the
// second becomes NotFound.
Result<store::ItemRow> item_or_not_found(store::Connection& conn, std::int64_t item_id) {
  auto item = store::load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return fail(CoreError::not_found(fmt::format("item {}", item_id)));
  return std::move(**item);
}

// The record is built from the row as passed, so callers load the item after their writes; a row
// read earlier would report the old state.
Result<void> report_item(const EngineShared& shared, store::Connection& conn,
                         const store::SpaceRow& space, const store::ItemRow& item,
                         events::ItemChangeList& changes) {
  auto record = item_record(shared, conn, item, space);
  if (!record) return std::unexpected(std::move(record.error()));
  events::push_item_change(changes, events::ItemChanged{std::move(*record)});
  return {};
}

}  // namespace

Result<bool> staged_edit_replaced(store::Connection& conn, std::int64_t item_id,
                                  const std::optional<store::StagedRow>& staged) {
  if (!staged) return false;
  auto current = store::load_staged(conn, item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  // For an edit staged as file "a", a missing row or one naming "b" gives true, and one naming "a"
  // gives false.
  return !*current || (*current)->file != staged->file;
}

Result<StagedOutcome> settle_staged_edit(store::Connection& conn, const store::QueueUploadRow& row,
                                         const std::optional<store::StagedRow>& staged) {
  if (!staged) return NoStaged{};
  auto current = store::load_staged(conn, row.item_id);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) return StagedSuperseded{};
  // The file name alone identifies the edit; a row with the same file but another size or time
  // still counts as the uploaded one.
  if ((*current)->file == staged->file) {
    if (auto deleted = store::delete_staged(conn, row.item_id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    // Hands back the row just loaded, not `staged`, so finish_staged_upload can act on shell_has,
    // size and mtime as they are now.
    return StagedConsumed{std::move(**current)};
  }
  // A newer edit replaced the uploaded one: it goes up next.
  if (auto dirty = store::set_item_local_state(conn, row.item_id, store::LocalState::Dirty);
      !dirty) {
    return std::unexpected(std::move(dirty.error()));
  }
  auto item = store::load_item(conn, row.item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  auto queued = store::upload_op_queued(conn, row.item_id, store::UploadOp::Content);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) {
    // A missing item row and an item without a node id are treated alike: the upload is queued
    // with no node id.
    const std::optional<Uuid> node_id = *item ? (*item)->node_id : std::nullopt;
    auto enqueued = store::enqueue_upload(conn, row.item_id, store::UploadOp::Content, row.space_id,
                                          node_id, std::nullopt);
    if (!enqueued) return std::unexpected(std::move(enqueued.error()));
  }
  // The newer staged row is left in place, as the upload just queued has to read it.
  return StagedSuperseded{};
}

Result<void> finish_staged_upload(const EngineShared& shared, store::Connection& conn,
                                  const store::QueueUploadRow& row,
                                  const store::UploadContext& context,
                                  const store::StagedRow& staged,
                                  const std::optional<wire::Node>& node,
                                  events::ItemChangeList& changes) {
  const std::int64_t id = row.item_id;
  if (staged.shell_has) {
    if (auto set = store::set_item_local_state(conn, id, store::LocalState::Hydrated); !set) {
      return set;
    }
    // Size and time come from the staged row; no stat of a local file is made on this path.
    if (auto set = store::set_item_local_file(conn, id, std::nullopt, staged.size, staged.mtime);
        !set) {
      return set;
    }
    auto item = item_or_not_found(conn, id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto reported = report_item(shared, conn, context.space, *item, changes); !reported) {
      return reported;
    }
  } else if (node) {
    auto item = item_or_not_found(conn, id);
    if (!item) return std::unexpected(std::move(item.error()));
    // With false, a download is requested only when the item's pin calls for it.
    if (auto adopted = adopt_server_node(shared, conn, context, *item, *node, false, changes);
        !adopted) {
      return adopted;
    }
  } else {
    // Without a node the item's remote fields keep the values they have; only its local state
    // changes.
    if (auto set = store::set_item_local_state(conn, id, store::LocalState::Placeholder); !set) {
      return set;
    }
    auto item = item_or_not_found(conn, id);
    if (!item) return std::unexpected(std::move(item.error()));
    if (auto reported = report_item(shared, conn, context.space, *item, changes); !reported) {
      return reported;
    }
  }
  return store::delete_upload_row(conn, row.id, row.idem_key);
}

Result<void> adopt_server_node(const EngineShared& shared, store::Connection& conn,
                               const store::UploadContext& context, const store::ItemRow& item,
                               const wire::Node& node, bool ask_download,
                               events::ItemChangeList& changes) {
  const std::int64_t id = item.id;
  // Parent and name are the item's own, so a different name or place in `node` is not applied
  // here.
  if (auto set = store::set_item_remote_fields(
          conn, id, item.parent_id, item.name, static_cast<std::int64_t>(node.size_bytes),
          node.modified_at, node.content_hash, node.current_version_id);
      !set) {
    return set;
  }
  if (auto set = store::set_item_node_id(conn, id, node.id); !set) return set;
  if (auto set = store::set_item_local_state(conn, id, store::LocalState::Placeholder); !set) {
    return set;
  }
  if (auto set = store::set_item_local_file(conn, id, std::nullopt, std::nullopt, std::nullopt);
      !set) {
    return set;
  }
  // The item no longer has a local file, so chunk rows kept here would claim content that is not
  // on disk.
  if (auto gone = store::delete_item_chunks(conn, id); !gone) return gone;
  if (auto dropped = store::delete_upload_ops(conn, id, true); !dropped) {
    return std::unexpected(std::move(dropped.error()));
  }

  // `item` was read before the writes above; the record needs the row as it is now.
  auto row = store::require_item(conn, id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto record = item_record(shared, conn, *row, context.space);
  if (!record) return std::unexpected(std::move(record.error()));
  if (auto made = shared.adapter->materialize_item(*record); !made) return made;
  // Has to follow materialize_item, since only then is there a new placeholder to stat.
  if (auto stat = refresh_local_stat(shared, conn, *record); !stat) return stat;

  if (row->kind == store::ItemKind::File && row->size != 0) {
    // A direct request wins over the pin: with ask_download even an AlwaysLocal item gets
    // kUserPriority. Without it, AlwaysLocal gets kPolicyPriority and other pins leave this empty,
    // so the item stays a placeholder.
    std::optional<std::uint8_t> priority;
    if (ask_download) {
      priority = store::kUserPriority;
    } else if (record->effective_pin == store::Pin::AlwaysLocal) {
      priority = store::kPolicyPriority;
    }
    if (priority) {
      if (auto asked = store::request_download(conn, id, *priority); !asked) return asked;
    }
  }
  // Comes last because the record is moved away here, and so that a failed step above reports no
  // change.
  events::push_item_change(changes, events::ItemChanged{std::move(*record)});
  return {};
}

}  // namespace zimbrel::core::engine
