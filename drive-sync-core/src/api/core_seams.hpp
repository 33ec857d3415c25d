#pragma once

#include <functional>
#include <memory>

#include "api/core_config.hpp"
#include "remote/client.hpp"

namespace zimbrel::common {
class Clock;
}

namespace zimbrel::core::engine {
class EngineActions;
}

namespace zimbrel::core::api {

// Makes the run loop's work for one engine start.
using EngineActionsFactory = std::function<std::shared_ptr<engine::EngineActions>()>;

// What tests replace. Defaults serve the product; nothing here comes from user settings.
struct CoreSeams {
  // Wall time of the operations, and the deadline and pauses of wait_until_synced. Null: the
  // system clocks.
  std::shared_ptr<common::Clock> clock;
  // Of every RemoteClient the core builds, so of every engine's time and randomness too.
  remote::RemoteClientSeams remote;
  // Null: the process's environment. Tests hand their own instead of changing the process's
  // while threads run.
  EnvLookup env;
  // Null: the engine's own actions (engine::EngineActions).
  EngineActionsFactory engine_actions;
};

// The client settings every RemoteClient of the process copies.
remote::RemoteClientConfig remote_client_config(const CoreConfig& config);

}  // namespace zimbrel::core::api
