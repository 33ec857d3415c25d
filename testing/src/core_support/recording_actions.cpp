/*
 * Stands in for the run loop's work: an action records its call, waits at its gate if a test holds
 * one, and then answers with a scripted or default result. Coroutine actions await the gate, while
 * the plain ones block their thread on cv_. One mutex guards the calls, batches, gates and
 * scripts, and no action keeps it while waiting, so a test can inspect, script and release in the
 * meantime. Gates go by the full recorded name, results by the bare action name.
 */
#include "recording_actions.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/base/engine_seams.hpp"
#include "runtime/runtime.hpp"

namespace zimbrel::testing {
namespace {

namespace asio = boost::asio;
using core::Result;
using core::engine::EngineContext;
using core::engine::StepDone;
using Batch = std::vector<core::local::BatchEntry>;

// A context without a wake record counts as not busy.
bool busy_of(const EngineContext& context) { return context.wake && context.wake->busy.load(); }

}  // namespace

RecordingActions::RecordingActions() = default;

std::shared_ptr<RecordingActions::Gate> RecordingActions::record(std::string name, bool busy,
                                                                 bool reload_flag,
                                                                 bool known_none) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    // Looked up before the name is moved into the call. The match is on the whole name, so holding
    // "scan_paths 3" stops batches of three and no others. The shared pointer keeps the gate alive
    // after release() drops it from the map.
    if (auto held = held_.find(name); held != held_.end()) gate = held->second;
    calls_.push_back(
        {std::move(name), busy, reload_flag, known_none, common::Runtime::current() != nullptr});
  }
  cv_.notify_all();
  return gate;
}

void RecordingActions::wait_blocking(const std::shared_ptr<Gate>& gate) {
  if (!gate) return;
  std::unique_lock lock(mu_);
  // Has no time limit: a gate that is never released blocks this thread for good. release() fires
  // under mu_, so the firing cannot slip in between this check and the sleep.
  cv_.wait(lock, [&] { return gate->released.is_fired(); });
}

asio::awaitable<void> RecordingActions::pass_gate(std::shared_ptr<Gate> gate) {
  if (gate) co_await gate->released.wait();
}

void RecordingActions::script_throw(const std::string& name) {
  std::lock_guard lock(mu_);
  // Calls add up: scripting twice makes the next two answers throw.
  ++throws_[name];
}

Result<void> RecordingActions::next_result(const std::string& name) {
  std::lock_guard lock(mu_);
  // Throws come before queued results and use none up. With one throw and one queued error, the
  // first call throws, the second returns the error and the third succeeds.
  if (auto thrown = throws_.find(name); thrown != throws_.end() && thrown->second > 0) {
    --thrown->second;
    throw std::runtime_error("scripted failure of " + name);
  }
  auto queued = results_.find(name);
  if (queued == results_.end() || queued->second.empty()) return {};
  Result<void> result = std::move(queued->second.front());
  queued->second.pop_front();
  return result;
}

std::vector<RecordingActions::Call> RecordingActions::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingActions::names() const {
  std::vector<std::string> out;
  for (auto& call : calls()) out.push_back(call.name);
  return out;
}

// Matches whole names: "full_pass" does not count "full_pass scan".
std::size_t RecordingActions::count(std::string_view name) const {
  const auto all = names();
  return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
}

std::vector<Batch> RecordingActions::batches() const {
  std::lock_guard lock(mu_);
  return batches_;
}

// Forgets calls and batches only; gates, queued answers and pending throws stay. Later counts
// start again from zero.
void RecordingActions::clear() {
  std::lock_guard lock(mu_);
  calls_.clear();
  batches_.clear();
}

bool RecordingActions::wait_until(const std::function<bool(const std::vector<std::string>&)>& ready,
                                  std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // `ready` runs with mu_ held, so it must not call back into this object, for instance count() or
  // calls(); it has to decide from the names it is given.
  return cv_.wait_for(lock, bound, [&] {
    std::vector<std::string> all;
    for (auto& call : calls_) all.push_back(call.name);
    return ready(all);
  });
}

// Calls already recorded count too, so it returns at once when there are `n`. To wait for a new
// call, take count() first and ask for one more.
bool RecordingActions::wait_for(std::string_view name, std::size_t n,
                                std::chrono::milliseconds bound) const {
  return wait_until(
      [&](const std::vector<std::string>& all) {
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), name)) >= n;
      },
      bound);
}

void RecordingActions::hold(const std::string& name) {
  std::lock_guard lock(mu_);
  // The gate stops each call of that name until release(), not just one. Release a name before
  // holding it again: a new gate replaces the old one in the map, and release() then fires only
  // the new one.
  held_[name] = std::make_shared<Gate>();
}

void RecordingActions::release(const std::string& name) {
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard lock(mu_);
    auto held = held_.find(name);
    if (held == held_.end()) return;
    gate = std::move(held->second);
    held_.erase(held);
    // Firing wakes the coroutines at the gate; threads in wait_blocking sleep on cv_ and need the
    // notify below.
    gate->released.fire();
  }
  cv_.notify_all();
}

void RecordingActions::script_result(const std::string& name, Result<void> result) {
  std::lock_guard lock(mu_);
  results_[name].push_back(std::move(result));
}

void RecordingActions::script_spaces(Result<std::vector<core::store::SpaceRow>> result) {
  std::lock_guard lock(mu_);
  spaces_.push_back(std::move(result));
}

void RecordingActions::set_full_pass_lists(bool lists) {
  std::lock_guard lock(mu_);
  full_pass_lists_ = lists;
}

void RecordingActions::clean_internal_tmp(core::engine::EngineShared&) {
  wait_blocking(record("clean_internal_tmp", false));
}

asio::awaitable<StepDone> RecordingActions::full_pass(const EngineContext& context,
                                                      core::engine::PassRetry&, bool scan_after) {
  co_await pass_gate(record(scan_after ? "full_pass scan" : "full_pass", busy_of(context)));
  bool lists = false;
  {
    // Read after the gate, so a test can still change the answer while the pass is held. The pull
    // instant is also taken then: held at 10 s and released at 14 s, the pass reports 14 s.
    std::lock_guard lock(mu_);
    lists = full_pass_lists_;
  }
  StepDone done;
  if (lists) done.pulled = core::engine::engine_clock(*context.shared).now();
  co_return done;
}

asio::awaitable<StepDone> RecordingActions::rescan_and_wake(const EngineContext& context) {
  co_await pass_gate(record("rescan_and_wake", busy_of(context)));
  co_return StepDone{};
}

asio::awaitable<StepDone> RecordingActions::scan_paths(const EngineContext& context, Batch batch) {
  // Taken before the batch is moved away, since the recorded name needs it: three entries give
  // "scan_paths 3".
  const std::size_t size = batch.size();
  {
    // Kept before the call is recorded: a test that saw the call finds its batch.
    std::lock_guard lock(mu_);
    batches_.push_back(std::move(batch));
  }
  co_await pass_gate(record("scan_paths " + std::to_string(size), busy_of(context)));
  co_return StepDone{};
}

asio::awaitable<StepDone> RecordingActions::start_full_scan(const EngineContext& context) {
  auto gate = record("start_full_scan", busy_of(context));
  // Taken before the gate, because the scan reports its start: held at 10 s and released at 14 s,
  // it still reports 10 s.
  const StepDone done{.pulled = std::nullopt,
                      .scanned = core::engine::engine_clock(*context.shared).now()};
  co_await pass_gate(std::move(gate));
  co_return done;
}

asio::awaitable<void> RecordingActions::run_maintenance(const EngineContext& context,
                                                        bool reload_flag) {
  co_await pass_gate(record("run_maintenance", busy_of(context), reload_flag));
}

asio::awaitable<Result<std::vector<core::store::SpaceRow>>>
RecordingActions::list_and_reconcile_spaces(const EngineContext& context) {
  co_await pass_gate(record("list_and_reconcile_spaces", busy_of(context)));
  Result<std::vector<core::store::SpaceRow>> result{std::vector<core::store::SpaceRow>{}};
  {
    std::lock_guard lock(mu_);
    // Looked at after the gate, so a list scripted while the call is held is the one it returns.
    if (!spaces_.empty()) {
      result = std::move(spaces_.front());
      spaces_.pop_front();
    }
  }
  co_return result;
}

asio::awaitable<Result<void>> RecordingActions::pull_space(const EngineContext& context,
                                                           const core::Uuid& space_id) {
  co_await pass_gate(record("pull_space " + space_id.to_string(), busy_of(context)));
  // Scripted under the bare name, so all spaces share one queue and use it up in call order,
  // whereas hold() needs the name with the space id.
  co_return next_result("pull_space");
}

Result<void> RecordingActions::reload_policy_pass(const EngineContext&) {
  // Busy is recorded as false whatever the engine's state, so a test cannot learn it from this
  // call.
  wait_blocking(record("reload_policy_pass", false));
  return next_result("reload_policy_pass");
}

Result<void> RecordingActions::dehydrate_queue_task(const EngineContext& context) {
  wait_blocking(record("dehydrate_queue_task", busy_of(context)));
  return next_result("dehydrate_queue_task");
}

Result<void> RecordingActions::reconcile_leases(const EngineContext& context, bool known_none) {
  wait_blocking(record("reconcile_leases", busy_of(context), false, known_none));
  return next_result("reconcile_leases");
}

// Asks for no scripted answer, so script_throw and script_result have no effect on this action;
// hold() does.
void RecordingActions::check_dehydrate_due(const EngineContext& context) {
  wait_blocking(record("check_dehydrate_due", busy_of(context)));
}

}  // namespace zimbrel::testing
