/*
 * Fills an engine's shared record and context by hand, on top of the base fixture's database. The
 * remote client, the scheduler and the activity tracker get the same fake clock, so moving it
 * moves time for all three. The record also shares the fixture's adapter and sink, through which a
 * test sees what the engine code did.
 */
#include "engine_context_test.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/client.hpp"
#include "remote/server_url.hpp"

namespace zimbrel::testing {

namespace api = core::api;

core::ConnectionId fixture_connection_id() {
  core::ConnectionId id;
  id.bytes.fill(0xC1);
  return id;
}

std::shared_ptr<core::remote::RemoteClient> unsent_remote_client(
    core::remote::RemoteClientSeams seams) {
  auto url = core::remote::normalize_server_url("http://127.0.0.1:9");
  EXPECT_TRUE(url) << url.error().text();
  if (!url) return nullptr;
  auto client = core::remote::build_remote_client(*url, std::nullopt,
                                                  core::remote::RemoteClientConfig{}, seams);
  EXPECT_TRUE(client) << client.error().text();
  return client ? *client : nullptr;
}

void EngineContextTest::SetUp() {
  // Comes first, as the lines below use the base fixture's members.
  CurrentDbTest::SetUp();
  sync_root_ = dir_ / "root";
  std::filesystem::create_directory(sync_root_);

  auto client = unsent_remote_client({.clock = clock_, .random = random_});
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a half-built
  // context_.
  ASSERT_TRUE(client);
  core::Uuid device_id;
  device_id.bytes.fill(0xD1);
  context_.shared = core::engine::make_engine_shared({
      .sync_root = sync_root_,
      .device_name = "test device",
      .saved_changes_dir = sync_root_ / "Saved changes",
      .db = db_,
      .remote = std::move(client),
      .adapter = adapter_,
      .events = std::make_shared<core::events::EventSinkHolder>(sink_),
      .scheduler = core::scheduler::make_scheduler(core::scheduler::make_transfer_slot_pools(),
                                                   fixture_connection_id(), clock_),
      .local_offset = std::make_shared<FixedLocalOffset>(),
      .connection_id = fixture_connection_id(),
      .device_id = device_id,
      .activity = std::make_unique<core::store::ActivityTracker>(
          db_, [clock = clock_] { return clock->now(); }),
      .chunk_min = 1 << 20,
      .chunk_avg = 4 << 20,
      .chunk_max = 16 << 20,
  });
  context_.wake = std::make_shared<core::engine::TransferWake>();
  // Holds a bare pointer to the fixture, so no copy of the context may call it once the fixture is
  // gone.
  context_.on_revoked = [this] { ++revoked_calls_; };
}

// Starts a coroutine that waits on the signal and sees whether it gets past the wait. It uses
// poll() because run() would block the test while the wait is pending.
bool EngineContextTest::take_wake(common::WakeSignal& signal) {
  boost::asio::io_context io;
  bool woken = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await signal.wait();
        woken = true;
      },
      boost::asio::detached);
  io.poll();  // a stored wake completes the wait at once; otherwise it stays pending
  return woken;
}

}  // namespace zimbrel::testing
