#include "engine_context_fixture.hpp"

namespace zimbrel::core::store::testing {

void EngineContextTest::SetUp() {
  CurrentDbTest::SetUp();
  auto shared = std::make_shared<api::EngineShared>();
  shared->db = db_;
  shared->events = std::make_shared<api::EventSinkHolder>();
  shared->events->replace(sink_);
  shared->scheduler = std::make_shared<Scheduler>();
  shared->connection_id.bytes.fill(0xC1);
  shared->activity =
      std::make_unique<ActivityTracker>(db_, [] { return std::chrono::steady_clock::now(); });
  context_.shared = std::move(shared);
  context_.wake = std::make_shared<engine::TransferWake>();
  context_.on_revoked = [this] { ++revoked_calls_; };
}

}  // namespace zimbrel::core::store::testing
