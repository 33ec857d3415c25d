// A double of the run loop's actions: each records its call and answers as the test scripts;
// none does the work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/loop/engine_actions.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::testing {

inline constexpr std::chrono::milliseconds kActionBound{30'000};

class RecordingActions : public core::engine::EngineActions {
 public:
  // One call: the action's name, with " scan" after "full_pass" when scan_after was true, the
  // space id after "pull_space " and the batch size after "scan_paths "; whether the engine
  // was busy when it was called; for run_maintenance, the loop's reload flag; for
  // reconcile_leases, whether the tick knew there was no lease; whether it was called on a
  // runtime worker rather than on the blocking pool.
  struct Call {
    std::string name;
    bool busy = false;
    bool reload_flag = false;
    bool known_none = false;
    bool on_runtime = false;
  };

  RecordingActions();

  std::vector<Call> calls() const;
  std::vector<std::string> names() const;
  std::size_t count(std::string_view name) const;
  // The batches scan_paths was given, in order.
  std::vector<std::vector<core::local::BatchEntry>> batches() const;
  void clear();
  // Waits until `ready` holds for the names called so far; false when `bound` passed first.
  bool wait_until(const std::function<bool(const std::vector<std::string>&)>& ready,
                  std::chrono::milliseconds bound = kActionBound) const;
  // Waits until `name` was called at least `n` times.
  bool wait_for(std::string_view name, std::size_t n = 1,
                std::chrono::milliseconds bound = kActionBound) const;

  // The next call of `name` waits, after it was recorded, until release(name).
  void hold(const std::string& name);
  void release(const std::string& name);

  // Scripted answers, queued per action and used up in order; an empty queue answers success
  // (an empty space list for list_and_reconcile_spaces).
  void script_result(const std::string& name, core::Result<void> result);
  void script_spaces(core::Result<std::vector<core::store::SpaceRow>> result);
  // The next call of the blocking action `name` throws instead of answering, as a task that
  // fails abnormally.
  void script_throw(const std::string& name);

  // Whether full_pass reports the instant of its pulls, as a pass whose space list was read
  // does. True at first. start_full_scan always reports its start.
  void set_full_pass_lists(bool lists);
  void clean_internal_tmp(core::engine::EngineShared& shared) override;
  boost::asio::awaitable<core::engine::StepDone> full_pass(
      const core::engine::EngineContext& context, core::engine::PassRetry& owed,
      bool scan_after) override;
  boost::asio::awaitable<core::engine::StepDone> rescan_and_wake(
      const core::engine::EngineContext& context) override;
  boost::asio::awaitable<core::engine::StepDone> scan_paths(
      const core::engine::EngineContext& context,
      std::vector<core::local::BatchEntry> batch) override;
  boost::asio::awaitable<core::engine::StepDone> start_full_scan(
      const core::engine::EngineContext& context) override;
  boost::asio::awaitable<void> run_maintenance(const core::engine::EngineContext& context,
                                               bool reload_flag) override;
  boost::asio::awaitable<core::Result<std::vector<core::store::SpaceRow>>>
  list_and_reconcile_spaces(const core::engine::EngineContext& context) override;
  boost::asio::awaitable<core::Result<void>> pull_space(const core::engine::EngineContext& context,
                                                        const core::Uuid& space_id) override;
  core::Result<void> reload_policy_pass(const core::engine::EngineContext& context) override;
  core::Result<void> dehydrate_queue_task(const core::engine::EngineContext& context) override;
  core::Result<void> reconcile_leases(const core::engine::EngineContext& context,
                                      bool known_none) override;
  void check_dehydrate_due(const core::engine::EngineContext& context) override;

 private:
  struct Gate {
    common::Shutdown released;
  };

  // Records the call and gives the gate it must wait at, if it is held.
  std::shared_ptr<Gate> record(std::string name, bool busy, bool reload_flag = false,
                               bool known_none = false);
  void wait_blocking(const std::shared_ptr<Gate>& gate);
  core::Result<void> next_result(const std::string& name);
  boost::asio::awaitable<void> pass_gate(std::shared_ptr<Gate> gate);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<Call> calls_;
  std::vector<std::vector<core::local::BatchEntry>> batches_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> held_;
  std::map<std::string, std::deque<core::Result<void>>, std::less<>> results_;
  std::deque<core::Result<std::vector<core::store::SpaceRow>>> spaces_;
  std::map<std::string, int, std::less<>> throws_;
  bool full_pass_lists_ = true;
};

}  // namespace zimbrel::testing
