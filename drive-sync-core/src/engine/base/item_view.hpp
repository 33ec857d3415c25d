#pragma once

#include <filesystem>
#include <optional>

#include "engine/base/engine_shared.hpp"
#include "policy/exclusions.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::engine {

// The Item of a row. Takes the current settings from the engine's `policy` (the read lock only
// for the reference) and decides the effective pin from them, the explicit `pin` found on the
// parent walk, the path and the row's server size. A file with local changes shows its local
// size and time where the row has them; modified_at is clamped. read_only unless the space's
// permission is Write. A staged edit is not applied here (item_record does that). Never fails.
store::Item build_item_view(const EngineShared& shared, const store::ItemRow& row,
                            const store::SpaceRow& space, std::filesystem::path path,
                            std::optional<store::Pin> pin);
// The same with the settings given, for a connection whose engine runs elsewhere.
store::Item build_item_view(const policy::EvictionSettings& settings, const store::ItemRow& row,
                            const store::SpaceRow& space, std::filesystem::path path,
                            std::optional<store::Pin> pin);

}  // namespace zimbrel::core::engine
