/*
 * Lets a test start several engines so that each named one has reported its space before the next
 * gets its actions. The factory hands out the actions and waits on the previous ones; their first
 * full pass sends the report and fires the signal that ends this wait.
 */
#include "reporting_actions.hpp"

#include <mutex>

#include "engine_test.hpp"
#include "events/event_sink_holder.hpp"

namespace zimbrel::testing {

boost::asio::awaitable<core::engine::StepDone> SpaceReportingActions::full_pass(
    const core::engine::EngineContext& context, core::engine::PassRetry& owed, bool scan_after) {
  if (!reported_.is_fired()) {
    const core::engine::EngineShared& shared = *context.shared;
    shared.events->current()->space_added(
        shared.connection_id, {.name = name_, .local_dir = "Team folders/" + name_, .kind = 1});
    // Fired only after space_added() returns, so whoever sees the signal knows the report was
    // made.
    reported_.fire();
  }
  auto recorded = RecordingActions::full_pass(context, owed, scan_after);
  co_return co_await std::move(recorded);
}

core::api::EngineActionsFactory reports_in_turn(std::vector<std::string> names) {
  struct Turns {
    std::mutex mu;
    std::vector<std::string> names;
    std::shared_ptr<SpaceReportingActions> last;  // guarded by mu
    std::size_t started = 0;                      // guarded by mu
  };
  auto turns = std::make_shared<Turns>();
  turns->names = std::move(names);
  return [turns]() -> std::shared_ptr<core::engine::EngineActions> {
    // Held through the wait below, so concurrent starts queue up and keep their order.
    std::lock_guard lock(turns->mu);
    const std::size_t k = turns->started++;
    // With names {"A", "B"}, start 0 gets A at once, start 1 waits for A's report and gets B, and
    // start 2 gets plain actions without waiting for B.
    if (k >= turns->names.size()) return std::make_shared<RecordingActions>();
    if (turns->last) {
      // The previous engine runs on the runtime's threads meanwhile.
      const std::shared_ptr<SpaceReportingActions>& previous = turns->last;
      (void)eventually([&] { return previous->reported().is_fired(); }, kActionBound);
    }
    turns->last = std::make_shared<SpaceReportingActions>(turns->names[k]);
    return turns->last;
  };
}

}  // namespace zimbrel::testing
