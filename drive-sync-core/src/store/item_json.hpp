#pragma once

#include <string>
#include <string_view>

#include "store/item.hpp"
#include "values/core_error.hpp"

namespace zimbrel::core::store {

// The JSON form of an Item, kept as the snapshot of an eviction lease: one compact object with
// the fifteen fields in declaration order, enumerations by their names ("Folder", "Hydrated",
// "AlwaysLocal"), UUIDs hyphenated, modified_at as RFC 3339 with six fraction digits, the hash
// as 64 lower-case hex digits, absent values as null, the path as UTF-8 text.

// Fails with Protocol "path contains invalid UTF-8 characters" when the path is not UTF-8; no
// text is produced then.
Result<std::string> write_item_json(const Item& item);

// Accepts the writer's output with members in any order, unknown members skipped and white
// space around the object. node_id, parent_id, content_hash and version_id may be missing or
// null; every other member is required. Failures are Protocol errors of the JSON reader.
Result<Item> read_item_json(std::string_view text);

}  // namespace zimbrel::core::store
