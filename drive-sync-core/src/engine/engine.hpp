#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/base/engine_command.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/base/transfer_wake.hpp"
#include "engine/loop/engine_actions.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::common {
class Runtime;
}

namespace zimbrel::core::engine {

// A running engine as its session keeps it: the shared record, the live status, the sender of
// the command channel, the stop signal and the five tasks.
struct EngineHandle {
  // Constant after construction.
  std::shared_ptr<EngineShared> shared;
  std::shared_ptr<TransferWake> wake;
  common::Sender<EngineCommand> commands;
  common::Shutdown shutdown;

  // Guarded by tasks_mu: the tasks in spawn order (push channel, run loop, upload worker,
  // download worker, activity sampler) until a stop takes them, then the stop under way.
  std::mutex tasks_mu;
  std::vector<common::JoinHandle> tasks;
  std::optional<common::JoinHandle> stopping;
};

// Starts the five tasks of one connection's engine on `runtime`, in this order: the push
// channel, the run loop, the upload worker, the download worker and the activity sampler; then
// queues a SyncNow, counted in pending_commands, as the run loop's first command. `actions`
// does the work the tasks start. First pins the folder the sync root leads to (root_guard.hpp),
// unless `shared` has a pin. Cannot fail.
std::unique_ptr<EngineHandle> start_engine(common::Runtime& runtime,
                                           std::shared_ptr<EngineShared> shared,
                                           std::function<void()> on_revoked,
                                           std::shared_ptr<EngineActions> actions);

// Fires the Shutdown, wakes both workers and awaits the five tasks in spawn order, whatever
// their end. Completes when all five have ended: a call that finds a stop under way waits for
// it too, and a call on a stopped engine returns at once. Runs on a worker thread of the
// engine's runtime.
boost::asio::awaitable<void> stop_engine(EngineHandle& handle);

}  // namespace zimbrel::core::engine
