// A double of the run loop's actions: each records its call and answers as the test scripts;
// none does the work. With it come a debouncer double and a watcher whose paths the test sends.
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

#include "engine/engine_actions.hpp"
#include "engine/run_loop.hpp"
#include "runtime/channel.hpp"
#include "runtime/shutdown.hpp"

namespace zimbrel::testing {

inline constexpr std::chrono::milliseconds kActionBound{30'000};

// What the debouncer double was told and will answer. Shared by the test and the double the
// run loop owns; every member is guarded by `mu`.
struct DebouncerScript {
  std::mutex mu;
  std::vector<std::string> noted;  // every path noted, in order
  std::size_t drains = 0;
  std::optional<common::Clock::TimePoint> deadline;  // what next_deadline answers
  core::local::DebounceBatch batch;                  // what the next drain hands out (then empty)
  bool pending = false;                              // what pending() answers
  bool watcher_rescan_seen = false;  // a drain found the watcher's flag set (and took it)
};

class RecordingActions final : public core::engine::EngineActions {
 public:
  // One call: the action's name, with " scan" after "full_pass" when scan_after was true, the
  // space id after "pull_space " and the batch size after "scan_paths "; and whether the
  // engine was busy when it was called.
  struct Call {
    std::string name;
    bool busy = false;
  };

  RecordingActions();

  std::vector<Call> calls() const;
  std::vector<std::string> names() const;
  std::size_t count(std::string_view name) const;
  // The batches scan_paths was given, in order.
  std::vector<core::local::DebounceBatch> batches() const;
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

  // Whether full_pass writes the loop's last-pass instant, as a pass whose space list was read
  // does. True at first. start_full_scan and run_maintenance always write theirs.
  void set_full_pass_lists(bool lists);
  // Whether start_watcher fails.
  void set_watcher_fails(bool fails);
  // Sends a changed path as the watcher does: false when the channel is full or closed. Only
  // after start_watcher.
  bool watcher_send(std::string path);
  // Drops the watcher's sender: the run loop sees its channel end.
  void close_watcher();
  // Sets the watcher's lost-events flag.
  void set_watcher_rescan();

  const std::shared_ptr<DebouncerScript>& debouncer() const { return debouncer_; }

  void clean_internal_tmp(core::api::EngineShared& shared) override;
  core::Result<core::local::PathWatch> start_watcher(core::api::EngineShared& shared) override;
  std::unique_ptr<core::local::Debouncer> make_debouncer() override;
  boost::asio::awaitable<void> full_pass(core::engine::RunLoop& loop, bool scan_after) override;
  boost::asio::awaitable<void> rescan_and_wake(core::engine::RunLoop& loop) override;
  boost::asio::awaitable<void> scan_paths(core::engine::RunLoop& loop,
                                          core::local::DebounceBatch batch) override;
  boost::asio::awaitable<void> start_full_scan(core::engine::RunLoop& loop) override;
  boost::asio::awaitable<void> run_maintenance(core::engine::RunLoop& loop) override;
  boost::asio::awaitable<core::Result<std::vector<core::store::SpaceRow>>>
  list_and_reconcile_spaces(const core::engine::EngineContext& context) override;
  boost::asio::awaitable<core::Result<void>> pull_space(const core::engine::EngineContext& context,
                                                        const core::Uuid& space_id) override;
  core::Result<void> reload_policy_pass(core::api::EngineShared& shared) override;
  core::Result<void> dehydrate_queue_task(const core::engine::EngineContext& context) override;
  core::Result<void> reconcile_leases(const core::engine::EngineContext& context) override;
  void check_dehydrate_due(const core::engine::EngineContext& context) override;

 private:
  struct Gate {
    common::Shutdown released;
  };

  // Records the call and gives the gate it must wait at, if it is held.
  std::shared_ptr<Gate> record(std::string name, bool busy);
  void wait_blocking(const std::shared_ptr<Gate>& gate);
  core::Result<void> next_result(const std::string& name);
  boost::asio::awaitable<void> pass_gate(std::shared_ptr<Gate> gate);

  std::shared_ptr<DebouncerScript> debouncer_ = std::make_shared<DebouncerScript>();

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  // Guarded by mu_:
  std::vector<Call> calls_;
  std::vector<core::local::DebounceBatch> batches_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> held_;
  std::map<std::string, std::deque<core::Result<void>>, std::less<>> results_;
  std::deque<core::Result<std::vector<core::store::SpaceRow>>> spaces_;
  bool full_pass_lists_ = true;
  bool watcher_fails_ = false;
  std::optional<common::Sender<std::string>> watcher_tx_;
  std::shared_ptr<std::atomic<bool>> watcher_rescan_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zimbrel::testing
