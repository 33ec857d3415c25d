// Stand-in until the staged hand-off lands with the eviction work; only adapters that do not
// work on paths reach it, and the Linux client has none.
#include "engine/staged_handoff.hpp"

namespace zimbrel::core::engine {

Result<bool> staged_handoff(api::EngineShared&, std::int64_t, api::ItemChangeList&) {
  return fail(CoreError::file_in_use());
}

}  // namespace zimbrel::core::engine
