// Shutting the sessions down while the server does not answer: a request in flight and a wait at
// the backoff gate end with the stop; they are neither awaited nor retried nor reported.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core_api_test.hpp"
#include "engine/loop/engine_actions.hpp"

namespace zimbrel::testing {
namespace {

using drive_server::Fault;
using drive_server::kAlways;

// A failure bound for the stop, not a timing.
constexpr std::chrono::seconds kStopBound{30};

class ShutdownTest : public CoreApiTest {
 protected:
  // The engines do their real work against the test server.
  core::api::CoreSeams working_seams() const {
    core::api::CoreSeams s = seams();
    s.engine_actions = [] { return std::make_shared<core::engine::EngineActions>(); };
    return s;
  }
  // Every request of the space list from now on meets `fault`.
  int on_space_lists(Fault fault) {
    return server_.add_fault(
        {.method = "GET", .path = "/spaces", .times = kAlways, .fault = std::move(fault)});
  }
  bool first_list_met(int rule) {
    return server_.wait_until([&] { return server_.fault_hits(rule) > 0; });
  }
  // Shuts the sessions down on a thread of its own; whether that ended within the bound. Then,
  // in every case, the rule goes and the engines' clock moves on, so that a stop that waits for
  // either ends too.
  bool stops_within_bound(int rule) {
    auto stopping = std::async(std::launch::async, [this] { api_->shutdown_all_sessions(); });
    const bool prompt = stopping.wait_for(kStopBound) == std::future_status::ready;
    server_.remove_fault(rule);
    engine_clock_->advance(std::chrono::hours(1));
    stopping.wait();
    return prompt;
  }
  std::size_t space_lists() const { return server_.requests("GET", "/spaces").size(); }
};

TEST_F(ShutdownTest, AHeldRequestIsCancelledNotAwaited) {
  add_connection();
  const int rule = on_space_lists(Fault::held());
  open_api(config(), working_seams());
  ASSERT_TRUE(first_list_met(rule));
  EXPECT_TRUE(stops_within_bound(rule)) << "the stop waited for the held request";
  EXPECT_EQ(space_lists(), 1u) << "the cancelled request was sent again";
  EXPECT_TRUE(sink_->problems().empty()) << "a cancelled request was reported";
}

TEST_F(ShutdownTest, AWaitAtTheBackoffGateEndsAtOnce) {
  add_connection();
  // The engines' clock never moves: the wait before the second attempt lasts until cancelled.
  const int rule = on_space_lists(Fault::error(503, "UNAVAILABLE").with_retry_after("100"));
  open_api(config(), working_seams());
  ASSERT_TRUE(first_list_met(rule));
  EXPECT_TRUE(stops_within_bound(rule)) << "the stop waited for the backoff gate";
  EXPECT_EQ(space_lists(), 1u) << "the stop let the request try again";
  EXPECT_TRUE(sink_->problems().empty()) << "a cancelled wait was reported";
}

}  // namespace
}  // namespace zimbrel::testing
