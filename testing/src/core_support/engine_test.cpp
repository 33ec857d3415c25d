/*
 * Runs an engine, or its run loop alone, on a fake clock, so that a test decides when time passes.
 * SetUp builds a client for the local test server and then the runtime; start_engine or start_loop
 * puts the work on that runtime, and TearDown ends it before the runtime goes. The waits compare
 * the clock's sleepers and the busy flag with the expected idle state. tick builds on them: it
 * waits for rest, advances the clock, sees reconcile_leases recorded and waits for rest again, so
 * it needs the calls to reach the recording double.
 */
#include "engine_test.hpp"

#include <sqlite3.h>

#include <thread>

#include "engine/loop/run_loop.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "runtime/clock.hpp"
#include "runtime/select.hpp"

namespace zimbrel::testing {
namespace {

namespace asio = boost::asio;
using core::engine::EngineCommand;

// Whether the task ended within the bound (real time: a failure bound).
bool joined(common::Runtime& runtime, const common::JoinHandle& task) {
  auto join = [](const common::JoinHandle& h) -> asio::awaitable<bool> {
    // A timer on the fixture's clock would fire only when a test advances it, so it could not
    // bound a task that hangs.
    common::RealClock guard;
    auto done = h.join();
    auto timer = guard.sleep_for(kEngineBound);
    auto race = common::select(std::move(done), std::move(timer));
    // Index 0 is the join and index 1 the timer, so false means that the bound passed first.
    co_return (co_await std::move(race)).index() == 0;
  };
  return runtime.block_on(join(task));
}

}  // namespace

void EngineTest::SetUp() {
  EngineContextTest::SetUp();
  // A failed ASSERT in the base SetUp returns only from that function, so it has to be looked for
  // here.
  if (HasFatalFailure()) return;
  user_ = server_.add_user("ann@example.com", "secret");
  device_ = server_.add_device(user_.id);
  auto url = core::remote::normalize_server_url(server_.base_url());
  ASSERT_TRUE(url) << url.error().text();
  auto client = core::remote::build_remote_client(*url, device_.token, {},
                                                  {.clock = clock_, .random = random_});
  ASSERT_TRUE(client) << client.error().text();
  shared().remote = std::move(*client);
  auto device_id = core::Uuid::parse(device_.id);
  ASSERT_TRUE(device_id);
  shared().device_id = *device_id;
  runtime_.emplace(runtime_options_);
}

void EngineTest::TearDown() {
  if (handle_) stop_engine();
  if (loop_task_) stop_loop();
  runtime_.reset();
  other_.reset();
  unlock();
}

void EngineTest::start_engine() {
  unlock();
  handle_ = core::engine::start_engine(
      *runtime_, context_.shared, [this] { ++revoked_calls_; }, chosen_actions());
}

void EngineTest::stop_engine() { runtime_->block_on(core::engine::stop_engine(*handle_)); }

void EngineTest::start_loop() {
  unlock();
  auto [command_tx, command_rx] =
      common::make_channel<EngineCommand>(core::engine::kCommandChannelCapacity);
  auto [push_tx, push_rx] =
      common::make_channel<core::remote::PushEvent>(core::engine::kPushEventChannelCapacity);
  commands_.emplace(std::move(command_tx));
  push_.emplace(std::move(push_tx));
  loop_task_.emplace(runtime_->spawn(
      core::engine::run_engine_loop(context_.shutdown, context_, std::move(command_rx),
                                    std::move(push_rx), chosen_actions()),
      "run loop"));
}

void EngineTest::stop_loop() {
  context_.shutdown.fire();
  EXPECT_TRUE(joined(*runtime_, *loop_task_)) << "the run loop did not end";
  // Runs even when the wait failed, so TearDown does not wait out the bound a second time.
  // loop_ended() is false from here on; ask it before stopping.
  loop_task_.reset();
}

bool EngineTest::send_command(EngineCommand command) {
  if (!commands_) return false;
  // Raised before the send, so that the loop cannot receive a command that is not yet counted; a
  // failed send takes it back.
  ++wake().pending_commands;
  if (runtime_->block_on(commands_->send(command))) return true;
  --wake().pending_commands;
  return false;
}

bool EngineTest::send_push(core::remote::PushEvent event) {
  return push_ && runtime_->block_on(push_->send(std::move(event)));
}

bool EngineTest::wait_idle(std::chrono::milliseconds bound) {
  core::engine::TransferWake& live = handle_ ? *handle_->wake : wake();
  // The count must match exactly: with idle_sleepers_ at 1, a second sleeper such as a debounce
  // deadline keeps this waiting until the bound, and the result is false.
  return eventually([&] { return clock_->sleepers() == idle_sleepers_ && !live.busy.load(); },
                    bound);
}

// Read turns() before handing the loop anything and pass it as `since`: with 4, the wait needs a
// fifth selection. Both waits get the full bound, so the call can take twice as long.
bool EngineTest::wait_turned(std::size_t since, std::chrono::milliseconds bound) {
  return eventually([&] { return turns() > since; }, bound) && wait_idle(bound);
}

void EngineTest::tick(std::chrono::nanoseconds by, std::size_t more_sleepers) {
  ASSERT_TRUE(wait_idle()) << "the engine did not come to rest; sleepers: " << clock_->sleepers();
  // Read at rest and before the clock moves; read later, it could already include the new tick and
  // the wait below would ask for one too many.
  const std::size_t before = actions_->count("reconcile_leases");
  clock_->advance(std::chrono::duration_cast<common::Clock::Duration>(by));
  ASSERT_TRUE(actions_->wait_for("reconcile_leases", before + 1)) << "no tick ran";
  // The rise stays for later ticks: from 1, a tick with one more sleeper leaves 2 as the idle
  // count until the test lowers it.
  idle_sleepers_ += more_sleepers;
  ASSERT_TRUE(wait_idle()) << "the tick did not end; sleepers: " << clock_->sleepers();
}

void EngineTest::tick_for(std::chrono::nanoseconds total, std::chrono::nanoseconds step) {
  // Whole steps only, so the time is rounded up: 5 s in steps of 2 s makes three ticks and moves
  // the clock 6 s.
  for (std::chrono::nanoseconds done{0}; done < total; done += step) {
    tick(step);
    if (HasFatalFailure()) return;
  }
}

core::store::Connection& EngineTest::other_conn() {
  if (!other_) {
    // Opened at the first call and kept until TearDown. Without SQLITE_OPEN_CREATE a missing file
    // is an error, and with NOMUTEX the connection must not be used by two threads at once.
    auto opened = core::store::Connection::open((dir_ / "state.db").string(),
                                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    EXPECT_TRUE(opened) << opened.error().text();
    other_.emplace(std::move(*opened));
    EXPECT_TRUE(other_->set_busy_timeout(10'000));
  }
  return *other_;
}

}  // namespace zimbrel::testing
