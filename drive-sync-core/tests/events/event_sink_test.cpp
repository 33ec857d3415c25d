/*
 * Checks the holder that hands out the current event sink, and the fixed texts of the kind and
 * state names. The replacement test parks a second thread inside the old sink, with two promises
 * as a handshake, so that the swap happens while a call is surely under way. The per-sink counters
 * then show which sink each report reached.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "events/event_sink_holder.hpp"

namespace zimbrel::core::events {
namespace {

// Counts problem reports; optionally blocks inside the call until released.
class CountingSink : public NullEventSink {
 public:
  void problem(const ConnectionId&, ProblemKind, std::string_view) override {
    ++problems;
    // A promise can be set once and its future fetched once, so a blocking sink serves a single
    // call.
    if (block) {
      entered.set_value();
      release.get_future().wait();
    }
  }

  std::atomic<int> problems{0};
  bool block = false;
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(EventSinkHolder, StartsWithASinkThatSwallowsEverything) {
  EventSinkHolder holder;
  auto sink = holder.current();
  ASSERT_NE(sink, nullptr);
  const ConnectionId id;
  sink->problem(id, ProblemKind::Offline, "the server cannot be reached");
  sink->status_changed(id, StatusSnapshot{});
  const IndexSnippetEvent snippet{.summary = "s"};
  sink->index_snippets(id, std::span(&snippet, 1));
  EXPECT_NE(dynamic_cast<NullEventSink*>(sink.get()), nullptr);
}

TEST(EventSinkHolder, AReplacedSinkFinishesTheCallItIsIn) {
  EventSinkHolder holder;
  auto old_sink = std::make_shared<CountingSink>();
  old_sink->block = true;
  holder.replace(old_sink);
  auto entered = old_sink->entered.get_future();
  std::thread caller(
      [&] { holder.current()->problem(ConnectionId{}, ProblemKind::Other, "first"); });
  // Without this wait the swap could come before the thread asks for the current sink, and "first"
  // would be counted in the new one.
  entered.wait();

  // Replacing does not wait for the call under way.
  auto new_sink = std::make_shared<CountingSink>();
  holder.replace(new_sink);
  holder.current()->problem(ConnectionId{}, ProblemKind::Other, "second");
  EXPECT_EQ(new_sink->problems, 1);

  // Must come before the join: the thread stays inside problem() until this value is set.
  old_sink->release.set_value();
  caller.join();
  EXPECT_EQ(old_sink->problems, 1);
}

TEST(EventNames, AreTheFixedTexts) {
  EXPECT_EQ(fmt_problem_kind(ProblemKind::DeviceRevoked), "DeviceRevoked");
  EXPECT_EQ(fmt_problem_kind(ProblemKind::ItemFailed), "ItemFailed");
  EXPECT_EQ(fmt_problem_kind(ProblemKind::Other), "Other");
  EXPECT_EQ(fmt_engine_state(EngineState::Idle), "Idle");
  EXPECT_EQ(fmt_engine_state(EngineState::Offline), "Offline");
  EXPECT_EQ(fmt_engine_state(EngineState::Error), "Error");
}

}  // namespace
}  // namespace zimbrel::core::events
