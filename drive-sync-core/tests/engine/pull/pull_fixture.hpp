// An engine's shared record for pulls: a real state.db, a sync root in a temp folder with the
// plain folder adapter (behind a double that can fail its Nth call), and a device of the test
// drive server on 127.0.0.1, with a second device of the same user for the changes of "another
// device". The RemoteClient runs on the fixture's FakeClock and makes one attempt per request, so
// a failure reaches the pull at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conflicts/conflicts_fixture.hpp"
#include "drive_server.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/downloads/download_outcome.hpp"
#include "engine_test.hpp"
#include "local/plain_folder_adapter.hpp"
#include "store/download_queue.hpp"
#include "store/item.hpp"
#include "store/space_rows.hpp"
#include "wire/records_json.hpp"

namespace zimbrel::core::engine::testing {

namespace ds = zimbrel::testing::drive_server;

// The plain adapter, with every call counted; the call numbered `fail_at` (from 1) fails with
// PlatformAdapter "refused" before it reaches the disk.
class CountingAdapter final : public local::FolderAdapter {
 public:
  explicit CountingAdapter(std::filesystem::path root) : plain_(std::move(root), 022) {}

  void fail_at(int n) { fail_at_ = n; }
  int calls() const { return calls_; }

  Result<void> materialize_item(const store::Item& item) override {
    return count() ? plain_.materialize_item(item) : refused();
  }
  Result<void> update_item(const store::Item& item) override {
    return count() ? plain_.update_item(item) : refused();
  }
  Result<void> identity_variant_1(const store::Item& item) override {
    return plain_.identity_variant_1(item);
  }
  Result<void> identity_variant_2(const store::Item& item) override {
    return plain_.identity_variant_2(item);
  }
  Result<void> identity_variant_3(const store::Item& item) override {
    return plain_.identity_variant_3(item);
  }
  Result<void> identity_variant_4(const store::Item& item) override {
    return plain_.identity_variant_4(item);
  }
  Result<void> reserved_operation(std::string_view a, std::string_view b) override {
    return plain_.reserved_operation(a, b);
  }
  Result<void> move_item(const store::Item& item, std::string_view old_path) override {
    return count() ? plain_.move_item(item, old_path) : refused();
  }
  Result<void> delete_item(const store::Item& item) override {
    return count() ? plain_.delete_item(item) : refused();
  }
  Result<void> install_file_item(const store::Item& item, const std::filesystem::path& source,
                                 std::optional<mode_t> mode_if_new) override {
    return count() ? plain_.install_file_item(item, source, mode_if_new) : refused();
  }
  Result<void> dehydrate_item(const store::Item& item) override {
    return count() ? plain_.dehydrate_item(item) : refused();
  }
  Result<local::EvictionOutcome> evict_item(const store::Item& item, std::string_view id) override {
    return plain_.evict_item(item, id);
  }
  Result<local::EvictionOutcome> eviction_outcome(const store::Item& item,
                                                  std::string_view id) override {
    return plain_.eviction_outcome(item, id);
  }
  Result<void> finish_eviction(std::string_view id) override { return plain_.finish_eviction(id); }
  Result<void> set_read_only_item(const store::Item& item, bool read_only) override {
    return count() ? plain_.set_read_only_item(item, read_only) : refused();
  }
  Result<void> pin_changed_item(const store::Item& item, store::Pin pin) override {
    return plain_.pin_changed_item(item, pin);
  }
  bool works_on_paths() const override { return true; }

 private:
  bool count() { return ++calls_ != fail_at_; }
  static Result<void> refused() { return std::unexpected(CoreError::platform_adapter("refused")); }

  local::PlainFolderAdapter plain_;
  std::atomic<int> calls_{0};
  std::atomic<int> fail_at_{0};
};

// The shared engine fixture over the test drive server, with the plain adapter (counted) on its
// sync root, the user's second device, and a RemoteClient making one attempt per request.
class PullTest : public zimbrel::testing::EngineTest {
 protected:
  // 12:07Z on 6 May 2024, 14:07 at the fixed offset of two hours.
  static constexpr Micros kWall = 1'714'997'220'000'000;
  static constexpr std::int32_t kOffset = 7200;
  // A space's change feed and tree listing, as the server's faults and request log name them.
  static constexpr const char* kChanges = "/spaces/*/changes";
  static constexpr const char* kTree = "/spaces/*/tree";

  void SetUp() override;

  // ---- the engine's steps, on the runtime
  Result<std::vector<store::SpaceRow>> reconcile();
  Result<void> pull(const std::string& space_id);
  // The personal space reconciled and pulled; the test fails on an error.
  void sync_personal();
  // Save-space mode from now on: a file the pull places stands as a placeholder, as tests of the
  // placement want it. (In all-local mode a file arrives whole by its download: no entry stands
  // at its name before.)
  void use_save_space();
  // The download request due first, none when nothing is queued; the test fails on an error.
  std::optional<store::DownloadRequestRow> next_request();
  // One request's download job, run to its end.
  DownloadOutcome download(const store::DownloadRequestRow& row);
  // Every queued download run to its end, as the worker would; the test fails on any outcome
  // but Done.
  void land_downloads();

  // ---- the database, each under the lock for the one statement
  void exec(const std::string& sql);
  std::int64_t int_value(const std::string& sql);
  std::string text_value(const std::string& sql);
  // The row whose path (relative to the sync root) is `rel`, if any.
  std::optional<store::ItemRow> item_at(const std::string& rel);
  std::optional<store::ItemRow> item_of_node(const std::string& node_id);
  std::optional<store::SpaceRow> space_of(const std::string& space_id);

  // ---- the sync root
  void write(const std::string& rel, const std::string& content);
  std::string read(const std::string& rel);
  // Permission bits of the entry itself; -1 when there is none.
  int mode(const std::string& rel);
  bool exists(const std::string& rel);

  // What the sink was told, as describe() writes it (transfers, snippets and status left out).
  std::vector<std::string> lines() const;

  // ---- canned answers
  // The node as the server's API writes it now.
  ds::Json node(const std::string& node_id) const;
  // A change page of `changes` (op, node), with seq numbers from `first_seq` on.
  static std::string changes_page(const std::vector<std::pair<std::string, ds::Json>>& changes,
                                  std::uint64_t first_seq, std::uint64_t next_cursor,
                                  bool has_more = false);
  // A tree page; the last one has no token.
  static std::string tree_page(const std::vector<ds::Json>& nodes, std::uint64_t changelog_seq,
                               std::optional<std::string> next_page_token = std::nullopt);
  // The next GET of the path pattern answers `body` (200), once.
  void serve(const std::string& path, std::string body);
  // The next GET of the path pattern answers its real body as `edit` changes it, once.
  void rewrite(const std::string& path, std::function<void(ds::Json&)> edit);

  // A change made by the user's other device.
  ds::EditOptions by_other() const { return {.device_id = other_.id}; }
  ds::EditOptions by_this() const { return {.device_id = device_.id}; }
  static Uuid uuid(const std::string& text);
  static std::string blob(const std::string& uuid_text);

  std::filesystem::path root_;  // the sync root
  ds::DeviceInfo other_;
  std::string personal_;   // the personal space's id
  std::string root_node_;  // its root folder's node
  std::shared_ptr<CountingAdapter> disk_;
  std::shared_ptr<EngineShared> shared_;
};

}  // namespace zimbrel::core::engine::testing
