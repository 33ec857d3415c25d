// Making the name of a server node free before its item is created or moved there, without
// losing what stands there locally.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/pull/apply_context.hpp"
#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Frees the node's name under `parent_id`. `item_id` names an item being moved (or placed)
// there, which never counts as occupying; without it the node's item is about to be created.
//   - No row has the name (bytes compared): with an adapter on paths, what stands on disk is
//     looked at. The moving item's own entry, nothing, or a leftover of an earlier failed page
//     (a 000 placeholder of the engine with the node's size and time, or a folder of such
//     leftovers at a folder node's name) leaves the name free, and so does any other unwritten
//     placeholder of the engine (removed first at a folder node's name); a link, pipe or socket,
//     or a folder of such placeholders at a file node's name, is renamed aside to a numbered
//     name; anything else is scanned in as a local item first.
//   - An occupant the server knows is moved aside to its first free numbered name.
//   - A local-only occupant of the node's kind is taken over when the node is this device's
//     own upload of it (creation only), or when it already holds the node's content (same
//     hash; hashed only at the node's size); the answer is then its id.
//   - A local-only folder is moved aside; with `item_id` given, an occupant that would take
//     the node over by its content is moved aside too (the node belongs to the moving item).
//   - A local-only file with other content becomes a conflict copy (EditEdit) and its row goes.
// Caller's transaction, under its lock; errors end the page.
Result<std::optional<std::int64_t>> clear_name_for_node(ApplyContext& context,
                                                        store::Connection& conn,
                                                        std::int64_t parent_id,
                                                        const wire::Node& node,
                                                        std::optional<std::int64_t> item_id);

// Renames the occupant (not a root) to its first free numbered name in its folder, in items and
// on disk, and pushes its Changed record. Errors of free_numbered_name, NotFound "item {}", the
// adapter's, Database.
Result<void> move_item_aside(ApplyContext& context, store::Connection& conn,
                             const store::ItemRow& occupant);

// Records the entry at `path` (absolute, below the sync root) named `name` under `parent_id` as
// the local scan would (reconcile_new_entry with a fresh scan generation): a new local item, an
// item moved there, or, in a read-only space, the entry kept aside. With `as_writable` it is
// recorded as in a space this device may write (an entry about to take its node over). The row
// now under that name, if any.
Result<std::optional<store::ItemRow>> scan_in_local_entry(
    ApplyContext& context, store::Connection& conn, std::int64_t parent_id, std::string_view name,
    const std::filesystem::path& path, bool as_writable = false);

}  // namespace zimbrel::core::engine
