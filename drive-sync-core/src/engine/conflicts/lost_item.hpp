#pragma once

#include <cstdint>

#include "events/item_change.hpp"
#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::engine {

struct EngineShared;

// Children of a folder read per transaction-free page while a lost folder is handled.
inline constexpr std::int64_t kLostChildPage = 512;

// The lost-access work on one item for an adapter that does not work on paths, where local
// edits live in the staging folder. A folder's children first (pages of kLostChildPage by id,
// `depth` + 1 each; deeper than kMaxTreeDepth levels fails with InvalidInput "folder nesting too
// deep"); then a staged edit is taken off the item and kept (save_staged_change); then an item
// the server never knew is forgotten with its subtree (forget_item_subtree, which deletes its
// entry through the adapter), and a file with local changes is given its server version again
// (restore_item, fetched anew). Anything else stays. Runs in the caller's transaction, under its
// lock; errors end it for the caller to roll back.
Result<void> handle_lost_item(const EngineShared& engine, store::Connection& conn,
                              const store::SpaceRow& space, const store::ItemRow& item,
                              events::ItemChangeList& changes, std::uint32_t depth = 0);

}  // namespace zimbrel::core::engine
