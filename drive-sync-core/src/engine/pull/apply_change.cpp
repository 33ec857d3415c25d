#include "engine/pull/apply_change.hpp"

#include <fmt/format.h>

#include <limits>

#include "engine/base/engine_shared.hpp"
#include "engine/base/local_time.hpp"
#include "engine/conflicts/remote_removal.hpp"
#include "engine/pull/node_fields.hpp"
#include "engine/pull/remote_node_apply.hpp"
#include "remote/client.hpp"
#include "store/item_by_node.hpp"
#include "store/item_path.hpp"
#include "store/items.hpp"
#include "store/snapshot_rows.hpp"
#include "store/subtree.hpp"
#include "values/item_name.hpp"
#include "values/text_cut.hpp"
#include "values/unicode_text.hpp"

namespace zimbrel::core::engine {
namespace {

using remote::ChangeOp;

// The longest part of a skipped node's name a problem shows.
constexpr std::size_t kShownNameBytes = 255;

CoreError other_space() { return CoreError::protocol("change belongs to another space"); }

Result<std::string> item_path_text(store::Connection& conn, std::int64_t id) {
  auto path = store::item_path(conn, id);
  if (!path) return std::unexpected(std::move(path.error()));
  return utf8_lossy(path->native());
}

bool made_by_other_device(const EngineShared& engine, ChangeOp op, const wire::Node& node) {
  const std::optional<Uuid>& device =
      op == ChangeOp::Create ? node.created_by_device_id : node.updated_by_device_id;
  return !device || *device != engine.device_id;
}

// Whether an entry of the subtree of `row` the server deleted is not where the rows say: the user
// moved it, or a folder above it, unseen by the scan. Once the scan has recorded that, the
// removal takes the entries where they went; taken at the old paths, it would leave them there
// without rows, and the scan leaves such placeholders alone as a failed page's. Files the user
// wrote stand where they are anyway: only placeholders are looked at below the top.
Result<bool> moved_unseen(ApplyContext& context, store::Connection& conn,
                          const store::ItemRow& row) {
  auto gone = entry_gone(context, conn, row.id);
  if (!gone || *gone || row.kind != store::ItemKind::Folder) return gone;
  auto files =
      store::subtree_placeholder_files(conn, row.id, std::numeric_limits<std::int64_t>::max());
  if (!files) return std::unexpected(std::move(files.error()));
  for (const std::int64_t id : *files) {
    gone = entry_gone(context, conn, id);
    if (!gone || *gone) return gone;
  }
  return false;
}

Result<void> apply_removal(ApplyContext& context, store::Connection& conn, const wire::Node& node,
                           bool by_other) {
  auto row = store::item_by_node_id(conn, node.id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || !(*row)->parent_id) return {};
  if ((*row)->space_id != context.space.id) return fail(other_space());
  if (*(*row)->parent_id == store::kWaitingForParent) {
    clear_caches(context);
    return store::delete_subtree_rows(conn, (*row)->id);
  }
  auto moved = moved_unseen(context, conn, **row);
  if (!moved) return std::unexpected(std::move(moved.error()));
  if (*moved) {
    if (auto asked = ask_for_scan(context); !asked) return asked;
  }
  clear_caches(context);
  auto path = item_path_text(conn, (*row)->id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto removed = remove_remote_subtree(context.engine, conn, context.space, **row, context.changes);
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (!*removed) {
    // Named by its place in the sync root: many folders hold a file of the same name.
    events::push_item_change(
        context.changes,
        events::ProblemReport{
            .kind = events::ProblemKind::Preserved,
            .message = fmt::format("\"{}\" was deleted on the server but has local changes; "
                                   "keeping it",
                                   *path)});
    return {};
  }
  if (context.snapshot() || !by_other) return {};
  return store::record_finished_activity(conn, {.item_id = (*row)->id,
                                                .name = (*row)->name,
                                                .path = std::move(*path),
                                                .direction = store::kDirectionDownload,
                                                .kind = store::ActivityKind::Delete,
                                                .at = engine_now_micros(context.engine)});
}

// A root or parentless node: never an item; a team space's renamed root renames the space.
Result<void> apply_root(ApplyContext& context, store::Connection& conn, ChangeOp op,
                        const wire::Node& node) {
  const store::SpaceRow& space = context.space;
  if (space.kind == wire::SpaceKind::Team && node.id == space.root_node_id &&
      op == ChangeOp::Rename && !node.parent_id && node.kind == wire::NodeKind::Folder) {
    auto changed = store::rename_space_row(conn, space.id, node.name);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) {
      auto renamed = rename_team_space_root(context.engine, conn, space.id, context.changes);
      if (!renamed) return renamed;
    }
  }
  if (context.snapshot() && space.root_item_id) {
    return store::stamp_remote_gen(conn, *space.root_item_id, context.remote_gen);
  }
  return {};
}

std::string shown_name(std::string_view name) {
  if (name.size() <= kShownNameBytes) return std::string(name);
  return std::string(cut_at_char_boundary(name, kShownNameBytes)) + "...";
}

// A node this device cannot have is left out, and the rest of the page goes on: failing the page
// would stop the space's feed at it for good. `problem` names it, when it is the node at fault
// rather than a child of one. Its item, if it has one, stays as it is, and a snapshot counts it
// as reported; one without a place in the sync root takes its children in the page with it.
Result<void> skip_node(ApplyContext& context, store::Connection& conn, const wire::Node& node,
                       std::optional<std::string> problem) {
  if (problem) {
    events::push_item_change(context.changes,
                             events::ProblemReport{.kind = events::ProblemKind::ItemFailed,
                                                   .message = std::move(*problem)});
  }
  auto item = store::item_by_node_id(conn, node.id);
  if (!item) return std::unexpected(std::move(item.error()));
  const bool ours = *item && (*item)->space_id == context.space.id;
  if (!ours || (*item)->parent_id == store::kWaitingForParent) context.skipped.insert(node.id);
  if (ours && context.snapshot()) {
    return store::stamp_remote_gen(conn, (*item)->id, context.remote_gen);
  }
  return {};
}

// Whether this device's delete of the node, not yet sent, will take it as the server holds it:
// a folder's always, a file's while its version is the one the delete removes (another device's
// newer one stays on the server).
Result<bool> taken_by_queued_delete(ApplyContext& context, store::Connection& conn,
                                    const wire::Node& node) {
  auto queued = queued_delete(context, conn, node.id);
  if (!queued) return std::unexpected(std::move(queued.error()));
  if (!*queued) return false;
  const std::optional<Uuid>& base = **queued;
  return !base || node.kind != wire::NodeKind::File || node.current_version_id == base;
}

// The placed item of the parent node in this space, if any: a parent still waiting for its own
// parent has no place in the sync root to put a child under.
Result<std::optional<std::int64_t>> placed_parent(ApplyContext& context, store::Connection& conn,
                                                  const Uuid& parent_node) {
  auto id = resolve_item_by_node(context, conn, parent_node);
  if (!id || !*id) return id;
  if (context.placed_parents.contains(**id)) return id;
  auto parent = store::load_item(conn, **id);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (!*parent || (*parent)->parent_id == store::kWaitingForParent) {
    return std::optional<std::int64_t>();
  }
  if ((*parent)->space_id != context.space.id) return fail(other_space());
  context.placed_parents.insert(**id);
  return id;
}

// The activity row of another device's move or rename; nothing when the path did not change.
Result<void> record_move(ApplyContext& context, store::Connection& conn, std::int64_t item_id,
                         const std::string& old_path) {
  auto row = store::load_item(conn, item_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return {};
  auto now = store::item_path(conn, item_id);
  if (!now) return std::unexpected(std::move(now.error()));
  const std::filesystem::path before(old_path);
  const std::filesystem::path after(utf8_lossy(now->native()));
  if (before == after) return {};
  const store::ActivityKind kind = before.parent_path() == after.parent_path()
                                       ? store::ActivityKind::Rename
                                       : store::ActivityKind::Move;
  return record_remote_activity(context.engine, conn, item_id, old_path, kind);
}

}  // namespace

Result<void> apply_change(ApplyContext& context, store::Connection& conn, ChangeOp op,
                          const wire::Node& node) {
  if (node.space_id != context.space.id) return fail(other_space());
  // Read before a change this device made since: applied, it would undo that change until the
  // feed brings it.
  if (context.engine.remote &&
      context.engine.remote->own_commits().after(node.id, context.read_at)) {
    return skip_node(context, conn, node, std::nullopt);
  }
  const bool by_other = made_by_other_device(context.engine, op, node);
  if (op == ChangeOp::Delete || op == ChangeOp::Purge || node.deleted_at) {
    return apply_removal(context, conn, node, by_other);
  }
  if (!node.parent_id || node.id == context.space.root_node_id) {
    return apply_root(context, conn, op, node);
  }
  if (context.skipped.contains(*node.parent_id))
    return skip_node(context, conn, node, std::nullopt);
  // Checked before any path is made of the name.
  if (!is_valid_item_name(node.name)) {
    return skip_node(
        context, conn, node,
        fmt::format("\"{}\" cannot be synced: the name is not allowed", shown_name(node.name)));
  }

  auto item = store::item_by_node_id(conn, node.id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (*item && (*item)->space_id != context.space.id) return fail(other_space());
  // What this device deleted and has not yet deleted on the server is never placed again, nor
  // anything the server holds in such a folder (below): placed, it would stand here until the
  // delete goes, and be fetched for nothing. The delete's outcome decides what comes back.
  if (!*item) {
    auto taken = taken_by_queued_delete(context, conn, node);
    if (!taken) return std::unexpected(std::move(taken.error()));
    if (*taken) return skip_node(context, conn, node, std::nullopt);
  }
  std::optional<std::string> old_path;
  if (*item && (*item)->parent_id != store::kWaitingForParent) {
    auto path = cached_item_path(context, conn, **item);
    if (!path) return std::unexpected(std::move(path.error()));
    old_path = utf8_lossy(path->path.native());
  }
  auto parent = placed_parent(context, conn, *node.parent_id);
  if (!parent) return std::unexpected(std::move(parent.error()));

  // Moved: not into its own subtree, which would cut it off from the root.
  if (*parent && *item && (*item)->parent_id != store::kWaitingForParent &&
      (*item)->parent_id != **parent) {
    auto cycle = store::is_same_or_ancestor(conn, (*item)->id, **parent);
    if (!cycle) return std::unexpected(std::move(cycle.error()));
    if (*cycle) {
      return skip_node(context, conn, node,
                       fmt::format("\"{}\" cannot be synced: the server moved a folder into itself",
                                   shown_name((*item)->name)));
    }
  }

  if (!*parent) {
    auto deleted = queued_delete(context, conn, *node.parent_id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) return skip_node(context, conn, node, std::nullopt);
  }

  std::optional<std::int64_t> created;  // the item create_remote_item made or adopted
  if (!*parent) {
    if (auto deferred = defer_missing_parent(context, conn, *item, *node.parent_id, node);
        !deferred) {
      return deferred;
    }
  } else if (!*item) {
    auto id = create_remote_item(context, conn, **parent, node);
    if (!id) return std::unexpected(std::move(id.error()));
    created = *id;
  } else if (auto updated = update_remote_item(context, conn, **item, **parent, node); !updated) {
    return updated;
  }

  if (!context.snapshot() && by_other) {
    if ((op == ChangeOp::Move || op == ChangeOp::Rename) && old_path) {
      if (auto recorded = record_move(context, conn, (*item)->id, *old_path); !recorded) {
        return recorded;
      }
    } else if (op == ChangeOp::Create && created && node.kind == wire::NodeKind::Folder) {
      auto recorded = record_remote_activity(context.engine, conn, *created, std::nullopt,
                                             store::ActivityKind::Create);
      if (!recorded) return recorded;
    }
  }
  if (context.snapshot()) {
    auto id = store::item_id_by_node_id(conn, node.id);
    if (!id) return std::unexpected(std::move(id.error()));
    if (*id) {
      if (auto stamped = store::stamp_remote_gen(conn, **id, context.remote_gen); !stamped) {
        return stamped;
      }
    }
  }
  // A folder placed here by a change to a node that may hold things already (restored, or moved
  // while this device's rows of it went elsewhere, as with a move into another space): what it
  // holds comes in no change of its own.
  const bool placed_by_move =
      created && (op == ChangeOp::Move || op == ChangeOp::Rename || op == ChangeOp::Update);
  if (node.kind == wire::NodeKind::Folder && !context.snapshot() &&
      (op == ChangeOp::Restore || placed_by_move)) {
    return store::fetch_space_again(conn, context.space.id);
  }
  return {};
}

Result<void> defer_missing_parent(ApplyContext& context, store::Connection& conn,
                                  const std::optional<store::ItemRow>& existing,
                                  const Uuid& parent_node_id, const wire::Node& node) {
  if (!context.snapshot()) {
    return store::fetch_space_again(conn, context.space.id);
  }
  std::int64_t id = 0;
  if (existing) {
    id = existing->id;
  } else {
    auto inserted = store::insert_item(conn, {.space_id = context.space.id,
                                              .node_id = node.id,
                                              .parent_id = store::kWaitingForParent,
                                              .name = node.name,
                                              .kind = item_kind_of(node.kind),
                                              .size = stored_size(node.size_bytes),
                                              .mtime = node.modified_at,
                                              .content_hash = node.content_hash,
                                              .version_id = node.current_version_id,
                                              .local_state = store::LocalState::Placeholder});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    id = *inserted;
  }
  return store::put_pending_parent(conn, id, parent_node_id);
}

Result<void> record_remote_activity(const EngineShared& engine, store::Connection& conn,
                                    std::int64_t item_id,
                                    const std::optional<std::string>& previous_path,
                                    store::ActivityKind kind) {
  auto row = store::load_item(conn, item_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return fail(CoreError::not_found(fmt::format("item {}", item_id)));
  auto path = item_path_text(conn, item_id);
  if (!path) return std::unexpected(std::move(path.error()));
  return store::record_finished_activity(conn, {.item_id = item_id,
                                                .name = (*row)->name,
                                                .path = std::move(*path),
                                                .previous_path = previous_path,
                                                .direction = store::kDirectionDownload,
                                                .kind = kind,
                                                .at = engine_now_micros(engine)});
}

}  // namespace zimbrel::core::engine
