// Recording actions whose first full pass reports an added space, as a real first pass reports
// the spaces it finds, and a factory that starts such engines in an order a test can rely on.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/core_seams.hpp"
#include "recording_actions.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::testing {

// The first full pass reports a space named `name` (its folder "Team folders/{name}") to the
// engine's sink, as a first pass reports the spaces it adds; later passes do not. Every pass
// records its call as RecordingActions does. `reported` fires after the report.
class SpaceReportingActions final : public RecordingActions {
 public:
  explicit SpaceReportingActions(std::string name) : name_(std::move(name)) {}

  boost::asio::awaitable<core::engine::StepDone> full_pass(
      const core::engine::EngineContext& context, core::engine::PassRetry& owed,
      bool scan_after) override;
  const common::Shutdown& reported() const { return reported_; }

 private:
  const std::string name_;
  common::Shutdown reported_;
};

// The engine actions of engines started one after another, one name each: start k gets actions
// reporting names[k], and waits (within kActionBound) until start k - 1 has reported, so that an
// engine's first pass runs while the next connection is still being opened. Starts beyond the
// names get plain recording actions.
core::api::EngineActionsFactory reports_in_turn(std::vector<std::string> names);

}  // namespace zimbrel::testing
