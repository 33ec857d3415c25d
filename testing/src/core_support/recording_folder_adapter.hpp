// A FolderAdapter that touches nothing: it records each call and answers as the test scripts.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "local/folder_adapter.hpp"

namespace zimbrel::testing {

class RecordingFolderAdapter final : public core::local::FolderAdapter {
 public:
  // One call: the operation's name as declared, the item's path (or the operation id for
  // finish_eviction) and what else it was given ("old path", source, operation id, "true" for
  // read-only, the pin's number), empty when nothing.
  struct Call {
    std::string op;
    std::string path;
    std::string detail;
    friend bool operator==(const Call&, const Call&) = default;
  };

  explicit RecordingFolderAdapter(bool works_on_paths = true) : works_on_paths_(works_on_paths) {}

  std::vector<Call> calls() const;
  // The ops called, in order.
  std::vector<std::string> ops() const;
  void clear();

  // The next call of `op` fails with `error` (queued per op, first in first out).
  void fail_next(const std::string& op, core::CoreError error);
  // What evict_item and eviction_outcome answer from now on (Evicted at first).
  void set_eviction_outcome(core::local::EvictionOutcome outcome);
  void set_works_on_paths(bool works) { works_on_paths_.store(works); }
  void set_hears_pin_changes(bool hears) { hears_pin_changes_.store(hears); }
  // Runs `hook` with every call once it is recorded, outside the adapter's lock; empty: none.
  void on_call(std::function<void(const Call&)> hook);

  core::Result<void> materialize_item(const core::store::Item& item) override;
  core::Result<void> update_item(const core::store::Item& item) override;
  core::Result<void> identity_variant_1(const core::store::Item& item) override;
  core::Result<void> identity_variant_2(const core::store::Item& item) override;
  core::Result<void> identity_variant_3(const core::store::Item& item) override;
  core::Result<void> identity_variant_4(const core::store::Item& item) override;
  core::Result<void> reserved_operation(std::string_view first, std::string_view second) override;
  core::Result<void> move_item(const core::store::Item& item, std::string_view old_path) override;
  core::Result<void> delete_item(const core::store::Item& item) override;
  core::Result<void> install_file_item(const core::store::Item& item,
                                       const std::filesystem::path& source,
                                       std::optional<mode_t> mode_if_new) override;
  core::Result<void> dehydrate_item(const core::store::Item& item) override;
  core::Result<core::local::EvictionOutcome> evict_item(const core::store::Item& item,
                                                        std::string_view operation_id) override;
  core::Result<core::local::EvictionOutcome> eviction_outcome(
      const core::store::Item& lease_item, std::string_view operation_id) override;
  core::Result<void> finish_eviction(std::string_view operation_id) override;
  core::Result<void> set_read_only_item(const core::store::Item& item, bool read_only) override;
  core::Result<void> pin_changed_item(const core::store::Item& item,
                                      core::store::Pin effective_pin) override;
  bool works_on_paths() const override { return works_on_paths_.load(); }
  bool hears_pin_changes() const override { return hears_pin_changes_.load(); }

 private:
  // Records the call; the scripted failure of `op`, if one is queued.
  core::Result<void> record(std::string op, std::string path, std::string detail = {});

  std::atomic<bool> works_on_paths_;
  std::atomic<bool> hears_pin_changes_{true};
  mutable std::mutex mu_;
  // Guarded by mu_:
  std::vector<Call> calls_;
  std::map<std::string, std::deque<core::CoreError>> failures_;
  core::local::EvictionOutcome outcome_ = core::local::EvictionOutcome::Evicted;
  std::function<void(const Call&)> hook_;
};

}  // namespace zimbrel::testing
