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

void EngineContextTest::SetUp() {
  CurrentDbTest::SetUp();
  sync_root_ = dir_ / "root";
  std::filesystem::create_directory(sync_root_);

  auto shared = std::make_shared<api::EngineShared>();
  shared->sync_root = sync_root_;
  shared->device_name = "test device";
  shared->saved_changes_dir = sync_root_ / "Saved changes";
  shared->db = db_;
  // Port 9 (discard) on the loopback: nothing listens there.
  auto url = core::remote::normalize_server_url("http://127.0.0.1:9");
  ASSERT_TRUE(url);
  auto client = core::remote::build_remote_client(
      *url, std::nullopt, core::remote::RemoteClientConfig{}, {.clock = clock_, .random = random_});
  ASSERT_TRUE(client) << client.error().text();
  shared->remote = std::move(*client);
  shared->adapter = adapter_;
  shared->events = std::make_shared<api::EventSinkHolder>();
  shared->events->replace(sink_);
  shared->scheduler = core::scheduler::make_scheduler(core::scheduler::make_transfer_slot_pools(),
                                                      fixture_connection_id(), clock_);
  shared->local_offset = std::make_shared<FixedLocalOffset>();
  shared->connection_id = fixture_connection_id();
  shared->device_id.bytes.fill(0xD1);
  shared->activity = std::make_unique<core::store::ActivityTracker>(
      db_, [clock = clock_] { return clock->now(); });
  shared->chunk_min = 1 << 20;
  shared->chunk_avg = 4 << 20;
  shared->chunk_max = 16 << 20;
  context_.shared = std::move(shared);
  context_.wake = std::make_shared<core::engine::TransferWake>();
  context_.on_revoked = [this] { ++revoked_calls_; };
}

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
