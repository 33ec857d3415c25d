/*
 * Stands in for a folder adapter in tests by turning each operation into a stored call and a
 * scripted answer. The operations flatten their arguments to strings and pass them to record(),
 * which stores the call, takes a queued failure for that op and runs the hook. The two eviction
 * queries then answer with the outcome set by the test. One mutex guards the calls, failures,
 * outcome and hook.
 */
#include "recording_folder_adapter.hpp"

namespace zimbrel::testing {

using core::Result;
using core::local::EvictionOutcome;
using core::store::Item;

Result<void> RecordingFolderAdapter::record(std::string op, std::string path, std::string detail) {
  std::function<void(const Call&)> hook;
  // The strings are moved into the call first, so everything below must read call.op and not the
  // emptied parameter.
  Call call{std::move(op), std::move(path), std::move(detail)};
  Result<void> out;
  {
    std::lock_guard lock(mu_);
    auto failure = failures_.find(call.op);
    // Stored whether or not a failure is queued, so calls() also lists the calls that failed. This
    // is a copy because the hook still needs the call.
    calls_.push_back(call);
    // A drained queue stays in the map, hence the check for empty. With errors A and B queued for
    // "move_item", the first move_item returns A, the second B and the third succeeds.
    if (failure != failures_.end() && !failure->second.empty()) {
      out = std::unexpected(std::move(failure->second.front()));
      failure->second.pop_front();
    }
    // Copied under the lock but run after it is released: mu_ is not recursive, so a hook that
    // calls calls() or fail_next() would otherwise deadlock. A failure the hook queues for this op
    // meets a later call, as this call's result is already settled.
    hook = hook_;
  }
  if (hook) hook(call);
  return out;
}

void RecordingFolderAdapter::on_call(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

std::vector<RecordingFolderAdapter::Call> RecordingFolderAdapter::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingFolderAdapter::ops() const {
  std::vector<std::string> out;
  // Locks only inside calls(), which returns a copy; taking mu_ here as well would deadlock.
  for (auto& call : calls()) out.push_back(call.op);
  return out;
}

void RecordingFolderAdapter::clear() {
  std::lock_guard lock(mu_);
  // Queued failures, the eviction outcome and the hook survive this.
  calls_.clear();
}

void RecordingFolderAdapter::fail_next(const std::string& op, core::CoreError error) {
  std::lock_guard lock(mu_);
  failures_[op].push_back(std::move(error));
}

void RecordingFolderAdapter::set_eviction_outcome(EvictionOutcome outcome) {
  std::lock_guard lock(mu_);
  outcome_ = outcome;
}

Result<void> RecordingFolderAdapter::materialize_item(const Item& item) {
  return record("materialize_item", item.path.native());
}
Result<void> RecordingFolderAdapter::update_item(const Item& item) {
  return record("update_item", item.path.native());
}
Result<void> RecordingFolderAdapter::identity_variant_1(const Item& item) {
  return record("identity_variant_1", item.path.native());
}
Result<void> RecordingFolderAdapter::identity_variant_2(const Item& item) {
  return record("identity_variant_2", item.path.native());
}
Result<void> RecordingFolderAdapter::identity_variant_3(const Item& item) {
  return record("identity_variant_3", item.path.native());
}
Result<void> RecordingFolderAdapter::identity_variant_4(const Item& item) {
  return record("identity_variant_4", item.path.native());
}
Result<void> RecordingFolderAdapter::reserved_operation(std::string_view first,
                                                        std::string_view second) {
  return record("reserved_operation", std::string(first), std::string(second));
}
Result<void> RecordingFolderAdapter::move_item(const Item& item, std::string_view old_path) {
  return record("move_item", item.path.native(), std::string(old_path));
}
Result<void> RecordingFolderAdapter::delete_item(const Item& item) {
  return record("delete_item", item.path.native());
}
// The mode is left out of the record, so a test can't see it in the call.
Result<void> RecordingFolderAdapter::install_file_item(const Item& item,
                                                       const std::filesystem::path& source,
                                                       std::optional<mode_t>) {
  return record("install_file_item", item.path.native(), source.native());
}
Result<void> RecordingFolderAdapter::dehydrate_item(const Item& item) {
  return record("dehydrate_item", item.path.native());
}
Result<EvictionOutcome> RecordingFolderAdapter::evict_item(const Item& item,
                                                           std::string_view operation_id) {
  // A scripted failure wins over the outcome.
  if (auto done = record("evict_item", item.path.native(), std::string(operation_id)); !done) {
    return std::unexpected(std::move(done.error()));
  }
  // record() has released the lock by now, so a hook that calls set_eviction_outcome() still
  // changes the answer to this very call.
  std::lock_guard lock(mu_);
  return outcome_;
}
Result<EvictionOutcome> RecordingFolderAdapter::eviction_outcome(const Item& lease_item,
                                                                 std::string_view operation_id) {
  if (auto done = record("eviction_outcome", lease_item.path.native(), std::string(operation_id));
      !done) {
    return std::unexpected(std::move(done.error()));
  }
  std::lock_guard lock(mu_);
  return outcome_;
}
Result<void> RecordingFolderAdapter::finish_eviction(std::string_view operation_id) {
  return record("finish_eviction", std::string(operation_id));
}
Result<void> RecordingFolderAdapter::set_read_only_item(const Item& item, bool read_only) {
  return record("set_read_only_item", item.path.native(), read_only ? "true" : "false");
}
Result<void> RecordingFolderAdapter::pin_changed_item(const Item& item,
                                                      core::store::Pin effective_pin) {
  return record("pin_changed_item", item.path.native(),
                std::to_string(static_cast<int>(effective_pin)));
}

}  // namespace zimbrel::testing
