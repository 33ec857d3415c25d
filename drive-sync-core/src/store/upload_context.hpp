#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "store/connection.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// What an upload job needs of its item.
struct UploadContext {
  ItemRow item;
  SpaceRow space;
  ItemRow parent;
  std::filesystem::path path;  // relative to the sync root
  std::optional<Pin> pin;      // the explicit pin of the item or its nearest ancestor
};

// The item, its space, its parent, its path and pin; none when the item, its space row or its
// parent row is gone, or the item has no parent (a space's root folder). Runs under the caller's
// lock; statement errors are returned.
Result<std::optional<UploadContext>> load_upload_context(Connection& conn, std::int64_t item_id);

// Sets an Uploading item back to Dirty, on every path on which a content upload ends without
// its commit; a missing item or another state is left alone. Takes the StateDb lock for its
// statements. Errors are Database.
Result<void> revert_uploading_state(StateDb& db, std::int64_t item_id);

}  // namespace zimbrel::core::store
