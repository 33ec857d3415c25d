// A test fixture that runs an engine: the records of EngineContextTest with a RemoteClient of a
// device of the test drive server (on 127.0.0.1), a runtime, and the run loop's actions as a
// recording double. Either the whole engine starts (start_engine, with the real push channel),
// or the run loop alone, fed by channels the test holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "drive_server.hpp"
#include "engine/engine.hpp"
#include "engine_context_test.hpp"
#include "eventually.hpp"
#include "recording_actions.hpp"
#include "remote/push_event.hpp"
#include "runtime/channel.hpp"
#include "runtime/join_handle.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::testing {

// A failure bound for waits on the engine, not a timing.
inline constexpr std::chrono::milliseconds kEngineBound{30'000};

class EngineTest : public EngineContextTest {
 protected:
  void SetUp() override;
  // Stops what runs (engine or loop), then the runtime.
  void TearDown() override;

  // ---- the whole engine
  // start_engine with the fixture's shared record and actions; on_revoked counts in
  // revoked_calls_.
  void start_engine();
  // stop_engine on the runtime, to its end.
  void stop_engine();
  core::engine::EngineHandle& handle() { return *handle_; }
  core::engine::TransferWake& engine_wake() { return *handle_->wake; }

  // ---- the run loop alone, on the fixture's context
  void start_loop();
  // Fires the context's Shutdown and waits for the loop's end.
  void stop_loop();
  bool loop_ended() const { return loop_task_ && loop_task_->is_finished(); }
  // Sends into the loop's channels, waiting for room; false when the loop is gone.
  bool send_command(core::engine::EngineCommand command);
  bool send_push(core::remote::PushEvent event);
  // Drops the test's senders: the loop finds the channel closed.
  void close_commands() { commands_.reset(); }
  void close_push() { push_.reset(); }

  // ---- time
  // Waits until the run loop idles: its selection waits with the tick's timer on the fake clock,
  // and `idle_sleepers_` waiters sleep on it in all.
  bool wait_idle(std::chrono::milliseconds bound = kEngineBound);
  // Selections the run loop has begun so far: it draws one random number for each (only in
  // tests of the loop alone is the loop the only one drawing).
  std::size_t turns() const { return random_->fills(); }
  // Waits until the loop has begun a selection after `turns` and idles in it: whatever it was
  // handed before has been handled.
  bool wait_turned(std::size_t since, std::chrono::milliseconds bound = kEngineBound);
  // One tick: waits until the loop idles, moves the clock on by `by` (2 s: the next tick is
  // due) and waits until that tick has run and the loop idles again, with `more_sleepers` more
  // waiters on the clock than before (1 when the tick noted a changed path: its deadline).
  void tick(std::chrono::nanoseconds by = std::chrono::seconds(2), std::size_t more_sleepers = 0);
  // Ticks until `total` has passed on the clock, `step` at a time.
  void tick_for(std::chrono::nanoseconds total,
                std::chrono::nanoseconds step = std::chrono::seconds(2));

  // Another connection to state.db, as another process writes through.
  core::store::Connection& other_conn();

  common::Runtime& runtime() { return *runtime_; }

  drive_server::DriveServer server_{drive_server::Options{.ws_ping_interval = {}}};
  drive_server::UserInfo user_;
  drive_server::DeviceInfo device_;
  std::shared_ptr<RecordingActions> actions_ = std::make_shared<RecordingActions>();
  // When set, start_engine and start_loop run these actions instead of the recording double:
  // the engine does its real work.
  std::shared_ptr<core::engine::EngineActions> engine_actions_;
  // The runtime's options; a test may change them in its constructor.
  common::RuntimeOptions runtime_options_;
  // Sleepers of the fake clock while the engine idles: the tick; tests with more waiters on the
  // clock (a debounce deadline, the activity sampler, the push channel) raise it.
  std::size_t idle_sleepers_ = 1;

 private:
  std::shared_ptr<core::engine::EngineActions> chosen_actions() const {
    if (engine_actions_) return engine_actions_;
    return actions_;
  }

  std::optional<common::Runtime> runtime_;
  std::unique_ptr<core::engine::EngineHandle> handle_;
  std::optional<common::JoinHandle> loop_task_;
  std::optional<common::Sender<core::engine::EngineCommand>> commands_;
  std::optional<common::Sender<core::remote::PushEvent>> push_;
  std::optional<core::store::Connection> other_;
};

}  // namespace zimbrel::testing
