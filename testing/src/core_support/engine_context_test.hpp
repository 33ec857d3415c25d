// A test fixture with the records of a running engine around a real state.db: the shared record,
// the live status and the context, on a fake clock and fake randomness, with a recording event
// sink and a recording folder adapter. Nothing runs: tests call engine code directly.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/base/engine_context.hpp"
#include "engine/base/engine_shared.hpp"
#include "fake_clock.hpp"
#include "fake_random.hpp"
#include "localtime/local_offset.hpp"
#include "recording_event_sink.hpp"
#include "recording_folder_adapter.hpp"
#include "remote/client.hpp"
#include "runtime/wake_signal.hpp"
#include "state_db_test.hpp"

namespace zimbrel::testing {

// Local time at a fixed offset from UTC.
class FixedLocalOffset final : public core::localtime::LocalOffset {
 public:
  explicit FixedLocalOffset(std::int32_t seconds = 0) : seconds_(seconds) {}
  std::int32_t local_utc_offset(core::Micros) const override { return seconds_; }

 private:
  std::int32_t seconds_;
};

// The connection id every fixture engine has.
core::ConnectionId fixture_connection_id();

// A RemoteClient of port 9 (discard) on the loopback, where nothing listens: for fixture engines
// that never ask the server. Null, with the test failed, when it cannot be built.
std::shared_ptr<core::remote::RemoteClient> unsent_remote_client(
    core::remote::RemoteClientSeams seams);

class EngineContextTest : public CurrentDbTest {
 protected:
  // Builds the records; the RemoteClient is unsent_remote_client's (EngineTest replaces it with
  // one of the test drive server).
  void SetUp() override;

  core::engine::TransferWake& wake() { return *context_.wake; }
  core::engine::EngineShared& shared() { return *context_.shared; }
  std::vector<RecordingEventSink::ProblemSeen> problems() const { return sink_->problems(); }

  // Whether the wake-up holds a stored wake (consumed by the check).
  static bool take_wake(common::WakeSignal& signal);

  // The sync root, an empty folder beside state.db.
  std::filesystem::path sync_root_;
  std::shared_ptr<RecordingEventSink> sink_ = std::make_shared<RecordingEventSink>();
  std::shared_ptr<RecordingFolderAdapter> adapter_ = std::make_shared<RecordingFolderAdapter>();
  // The time and randomness of the connection's RemoteClient, so of the whole engine.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::shared_ptr<FakeRandom> random_ = std::make_shared<FakeRandom>();
  core::engine::EngineContext context_;
  // Calls of the context's on_revoked.
  std::atomic<int> revoked_calls_{0};
};

}  // namespace zimbrel::testing
