#include "engine/engine.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/activity_sampler.hpp"
#include "engine/base/root_guard.hpp"
#include "engine/downloads/download_worker.hpp"
#include "engine/loop/run_loop.hpp"
#include "engine/uploads/upload_worker.hpp"
#include "remote/client.hpp"
#include "remote/push_channel.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// Awaits the tasks one by one; an abnormal end has been reported by spawn and changes nothing.
asio::awaitable<void> await_in_order(std::vector<common::JoinHandle> tasks) {
  for (const common::JoinHandle& task : tasks) (void)co_await task.join();
}

}  // namespace

std::unique_ptr<EngineHandle> start_engine(common::Runtime& runtime,
                                           std::shared_ptr<EngineShared> shared,
                                           std::function<void()> on_revoked,
                                           std::shared_ptr<EngineActions> actions) {
  // Pinned before any task runs: from here on the engine works in this folder alone.
  if (!shared->root_pin) {
    if (auto pinned = root_identity(shared->sync_root)) shared->root_pin = *pinned;
  }
  auto wake = std::make_shared<TransferWake>();
  common::Shutdown shutdown;
  auto [command_tx, command_rx] = common::make_channel<EngineCommand>(kCommandChannelCapacity);
  auto [push_tx, push_rx] = common::make_channel<remote::PushEvent>(kPushEventChannelCapacity);
  EngineContext context{shared, wake, std::move(on_revoked), shutdown};

  std::vector<common::JoinHandle> tasks;
  tasks.push_back(runtime.spawn(
      remote::run_push_channel(shared->remote, std::move(push_tx), shutdown), "push channel"));
  tasks.push_back(runtime.spawn(
      run_engine_loop(shutdown, context, std::move(command_rx), std::move(push_rx), actions),
      "run loop"));
  tasks.push_back(runtime.spawn(run_upload_worker(shutdown, context), "upload worker"));
  tasks.push_back(runtime.spawn(run_download_worker(context, shutdown), "download worker"));
  tasks.push_back(runtime.spawn(run_activity_sampler(context), "activity sampler"));

  wake->pending_commands.fetch_add(1);
  // A fresh channel has room: the run loop's first command is this one.
  (void)command_tx.try_send(EngineCommand::SyncNow);
  return std::unique_ptr<EngineHandle>(new EngineHandle{
      .shared = std::move(shared),
      .wake = std::move(wake),
      .commands = std::move(command_tx),
      .shutdown = std::move(shutdown),
      .tasks = std::move(tasks),
  });
}

asio::awaitable<void> stop_engine(EngineHandle& handle) {
  handle.shutdown.fire();
  wake_workers(*handle.wake);
  auto executor = co_await asio::this_coro::executor;
  const common::JoinHandle* stop = nullptr;
  {
    std::lock_guard lock(handle.tasks_mu);
    if (!handle.stopping) {
      // One stop awaits the tasks; every call, also one that overlaps it, awaits that stop.
      handle.stopping.emplace(
          common::spawn(executor, await_in_order(std::exchange(handle.tasks, {})), "engine stop"));
    }
    stop = &*handle.stopping;
  }
  (void)co_await stop->join();
}

}  // namespace zimbrel::core::engine
