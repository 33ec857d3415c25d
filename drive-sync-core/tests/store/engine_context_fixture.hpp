/*
 * Gives store tests an engine context over a fresh database, with an event sink that records
 * problems. The fixture makes the sink and the random source as members, and SetUp wires them into
 * context_, so a test can inspect or steer them while the code under test sees just the context.
 * Problems go from that code through the shared event holder to the sink, and come back out
 * through problems().
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "current_db_fixture.hpp"
#include "engine/engine_context.hpp"
#include "engine/engine_shared.hpp"
#include "events/event_sink.hpp"
#include "fake_random.hpp"

namespace zimbrel::core::store::testing {

// Keeps every problem report; ignores the other events.
class ProblemRecorder final : public api::EventSink {
 public:
  void item_changed(const ConnectionId&, const Item&) override {}
  void item_removed(const ConnectionId&, std::int64_t, const std::optional<Uuid>&) override {}
  void item_downloaded(const ConnectionId&, const Item&) override {}
  void transfer_progress(const ConnectionId&, const api::TransferProgress&) override {}
  void conflict_recorded(const ConnectionId&, const api::ConflictRow&) override {}
  void space_added(const ConnectionId&, const api::SpaceNotice&) override {}
  void space_removed(const ConnectionId&, const Uuid&) override {}
  void index_snippets(const ConnectionId&, std::span<const api::IndexSnippetEvent>) override {}
  void index_reset(const ConnectionId&, const Uuid&) override {}
  void status_changed(const ConnectionId&, const api::StatusSnapshot&) override {}

  struct Problem {
    ConnectionId connection;
    api::ProblemKind kind;
    // Owns its text, since the string_view handed to problem() need not outlive the call.
    std::string message;
  };
  void problem(const ConnectionId& connection, api::ProblemKind kind,
               std::string_view message) override {
    std::lock_guard lock(mu_);
    problems_.push_back({connection, kind, std::string(message)});
  }
  // Returns a copy made under the lock, so the caller can go through it while further reports
  // arrive.
  std::vector<Problem> problems() const {
    std::lock_guard lock(mu_);
    return problems_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Problem> problems_;
};

// A current-schema database with the engine records around it, as a running engine has them.
class EngineContextTest : public CurrentDbTest {
 protected:
  void SetUp() override;

  // Usable only after SetUp, which creates the object behind it.
  engine::TransferWake& wake() { return *context_.wake; }
  std::vector<ProblemRecorder::Problem> problems() const { return sink_->problems(); }

  // Whether the wake-up holds a stored wake (consumed by the check).
  static bool take_wake(common::WakeSignal& signal);

  std::shared_ptr<ProblemRecorder> sink_ = std::make_shared<ProblemRecorder>();
  // The jitter source of the connection's RemoteClient.
  std::shared_ptr<zimbrel::testing::FakeRandom> random_ =
      std::make_shared<zimbrel::testing::FakeRandom>();
  engine::EngineContext context_;
  // Counts the calls of context_.on_revoked.
  int revoked_calls_ = 0;
};

}  // namespace zimbrel::core::store::testing
