/*
 * Puts a working set of engine records around the test's database, and checks wake-up signals
 * without blocking. The base SetUp has to run first, because the shared record and the activity
 * tracker both take the opened db_. The shared record is filled in completely before it moves into
 * context_, which the tests then use.
 */
#include "engine_context_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "runtime/clock.hpp"

namespace zimbrel::core::store::testing {

void EngineContextTest::SetUp() {
  CurrentDbTest::SetUp();
  auto shared = std::make_shared<api::EngineShared>();
  shared->db = db_;
  shared->events = std::make_shared<api::EventSinkHolder>();
  shared->events->replace(sink_);
  shared->connection_id.bytes.fill(0xC1);
  shared->scheduler = make_scheduler(make_transfer_slot_pools(), shared->connection_id,
                                     std::make_shared<common::RealClock>());
  // Never sends: the queue code only reads its retry settings and randomness.
  auto url = remote::normalize_server_url("http://127.0.0.1:9");
  ASSERT_TRUE(url);
  // With random_ as its source of randomness, the test controls the jitter that the queue code
  // draws.
  auto client = remote::build_remote_client(*url, std::nullopt, remote::RemoteClientConfig{},
                                            {.random = random_});
  ASSERT_TRUE(client) << client.error().text();
  shared->remote = std::move(*client);
  shared->activity =
      std::make_unique<ActivityTracker>(db_, [] { return std::chrono::steady_clock::now(); });
  context_.shared = std::move(shared);
  context_.wake = std::make_shared<engine::TransferWake>();
  // Captures the fixture, so the callback must not be called after the test object is gone.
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

}  // namespace zimbrel::core::store::testing
