#include "engine/base/item_view.hpp"

#include <algorithm>

namespace zimbrel::core::engine {

using store::Item;
using store::ItemKind;

Item build_item_view(const EngineShared& shared, const store::ItemRow& row,
                     const store::SpaceRow& space, std::filesystem::path path,
                     std::optional<store::Pin> pin) {
  const auto settings = shared.policy.current();
  return build_item_view(*settings, row, space, std::move(path), pin);
}

Item build_item_view(const policy::EvictionSettings& settings, const store::ItemRow& row,
                     const store::SpaceRow& space, std::filesystem::path path,
                     std::optional<store::Pin> pin) {
  const bool is_file = row.kind == ItemKind::File;
  const bool local = is_file && store::has_local_changes(row.local_state);
  // Each local value counts only where the row has it; the two are decided apart.
  const std::int64_t size = local && row.local_size ? *row.local_size : row.size;
  const Micros mtime = local && row.local_mtime ? *row.local_mtime : row.mtime;
  Item item;
  item.id = row.id;
  item.node_id = row.node_id;
  item.space_id = row.space_id;
  item.parent_id = row.parent_id;
  item.name = row.name;
  item.kind = row.kind;
  // A negative stored size is bad data; shown as 0 rather than as an enormous unsigned size.
  item.size = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  item.modified_at = clamp_micros(mtime);
  item.content_hash = row.content_hash;
  item.version_id = row.version_id;
  item.local_state = row.local_state;
  item.pin = row.pin;
  item.effective_pin = policy::resolve_effective_pin(settings, pin, path, is_file, row.size);
  item.read_only = space.permission != wire::Permission::Write;
  item.path = std::move(path);
  return item;
}

}  // namespace zimbrel::core::engine
