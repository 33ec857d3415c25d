#pragma once

// Whether a folder's delete took something this device never saw: another device's change below
// the folder that the change log holds after the position this device knew.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::engine {

// Reads the space's changes after `known_seq` up to and with `through_seq` (the folder's own
// delete) and tells whether one of them, made by another device (or by none), put or changed a
// node below `folder`: an edit, a new node, a move into it, a restore. Deletes and purges, and the
// folder's own changes, count for nothing. Whether a node is below is read from the changes'
// parents, then from the server's node details up the tree; a change log cut short (snapshot
// required) or a tree deeper than it walks counts as such a change. A failed request is the error.
// Nothing is asked when the folder's delete came right after the known position.
boost::asio::awaitable<Result<bool>> changed_below_since(EngineShared& shared, Uuid space_id,
                                                         Uuid folder, std::uint64_t known_seq,
                                                         std::uint64_t through_seq);

// The nodes of those changes, each once, in the log's order, without those deleted afterwards
// (one only moved or renamed afterwards stays, wherever it went). A folder moved or restored
// into the folder brought what it holds, which the log does not list: those folders are named
// again in `holding_unlisted`.
struct ChangedBelow {
  std::vector<Uuid> nodes;
  std::vector<Uuid> holding_unlisted;
};

// What changed below `folder` as changed_below_since reads it; none when the log was cut short
// (what changed cannot be told). A failed request is the error.
boost::asio::awaitable<Result<std::optional<ChangedBelow>>> nodes_changed_below_since(
    EngineShared& shared, Uuid space_id, Uuid folder, std::uint64_t known_seq,
    std::uint64_t through_seq);

}  // namespace zimbrel::core::engine
