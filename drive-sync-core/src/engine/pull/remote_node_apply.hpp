// What a server node means for its item: a new item and its entry, an item brought to the node's
// place and content, an item placed once its parent is known, a team space's renamed root.
// Everything runs inside the page's transaction under the StateDb lock, reaching the sync root
// only through the adapter, and never commits; every error ends the page.
#pragma once

#include <cstdint>

#include "engine/pull/apply_context.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// The Item of a row of the context's space, its parent's path and pin from the page's cache (a
// root takes the whole walk), with its staged edit applied.
Result<store::Item> item_with_cached_path(ApplyContext& context, store::Connection& conn,
                                          const store::ItemRow& row);

// Creates the row's entry (a placeholder for a file) and records its stat; an empty file is
// Hydrated at once, another one whose effective pin is AlwaysLocal is asked for with the
// policy's priority; a folder is Hydrated (one that waited for its parent was a Placeholder).
// A changes page pushes a Changed record.
Result<void> place_remote_item(ApplyContext& context, store::Connection& conn,
                               const store::ItemRow& row);

// The item of a node new to this device under `parent_id`: first the node's name is cleared
// (clear_name_for_node), which may answer with a local item that took the node over; else a new
// Placeholder file or Hydrated folder with the node's fields, placed. Its id.
Result<std::int64_t> create_remote_item(ApplyContext& context, store::Connection& conn,
                                        std::int64_t parent_id, const wire::Node& node);

// Brings `row` to the node under `parent_id`: an item that waited for its parent is placed
// there; a moved or renamed node moves the entry (Protocol "server moved a folder into itself"
// when the parent is the item or lies below it), unless a local move of the item is queued;
// then the content by the local state: a Hydrated file with a new version is downloaded, a
// Placeholder rewritten with the node's fields (unless its entry no longer is the placeholder
// the engine made: the scan deals with what the user put there) and, at a new version, its
// queued download renewed (one already running may commit the older version first), a file
// with local changes only takes this device's own version of the same content. `row` is the item
// as the page read it last, not written since.
Result<void> update_remote_item(ApplyContext& context, store::Connection& conn,
                                const store::ItemRow& row, std::int64_t parent_id,
                                const wire::Node& node);

// Places an item a snapshot left waiting for its parent under `parent_id`, keeping its name:
// one without an entry is placed as new, one that kept its entry (an item the server moved
// under a parent unknown then) is moved there. The name is cleared first either way, and the
// pending_parents row goes.
Result<void> place_pending_item(ApplyContext& context, store::Connection& conn,
                                const store::ItemRow& row, std::int64_t parent_id);

// Refreshes the root folder of a team space renamed on the server through the adapter's
// update_item (the folder keeps its name) and pushes a Changed record. Errors: Protocol
// "renamed space is missing", "renamed space has no local root", NotFound "item {}", the
// adapter's, Database. Caller's transaction.
Result<void> rename_team_space_root(const EngineShared& engine, store::Connection& conn,
                                    const Uuid& space_id, events::ItemChangeList& changes);

}  // namespace zimbrel::core::engine
