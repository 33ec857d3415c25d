#include "engine/loop/engine_actions.hpp"

#include "engine/loop/sync_actions.hpp"

namespace zimbrel::core::engine {

std::shared_ptr<EngineActions> make_engine_actions() { return make_sync_actions(); }

}  // namespace zimbrel::core::engine
