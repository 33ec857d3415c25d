// Small conversions between a server node and an items row.
#pragma once

#include <cstdint>
#include <limits>

#include "store/item.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::engine {

inline store::ItemKind item_kind_of(wire::NodeKind kind) {
  return kind == wire::NodeKind::Folder ? store::ItemKind::Folder : store::ItemKind::File;
}

// A server size as the size column keeps it; one beyond the signed range is clamped.
inline std::int64_t stored_size(std::uint64_t size) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(size > kMax ? kMax : size);
}

// The node as the row remembers it, for the steps that place an item without a fresh node of
// its own (the snapshot finish): no creator, no parent node.
inline wire::Node node_of_row(const store::ItemRow& row) {
  wire::Node node;
  node.id = row.node_id.value_or(Uuid{});
  node.space_id = row.space_id;
  node.name = row.name;
  node.kind = row.kind == store::ItemKind::Folder ? wire::NodeKind::Folder : wire::NodeKind::File;
  node.current_version_id = row.version_id;
  node.size_bytes = row.size < 0 ? 0 : static_cast<std::uint64_t>(row.size);
  node.content_hash = row.content_hash;
  node.modified_at = row.mtime;
  return node;
}

}  // namespace zimbrel::core::engine
