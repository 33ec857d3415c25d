/*
 * Defines the factory for the engine's actions, which returns null.
 */
#include "engine/engine_actions.hpp"

namespace zimbrel::core::engine {

std::shared_ptr<EngineActions> make_engine_actions() { return nullptr; }

}  // namespace zimbrel::core::engine
