// An engine-side state database in a temp folder with the parts of an engine's shared record
// that keeping local versions reads: a sync root, a folder adapter double, a stepped clock and a
// fixed zone.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/engine_shared.hpp"
#include "events/item_change.hpp"
#include "fake_clock.hpp"
#include "local/folder_adapter.hpp"
#include "localtime/local_offset.hpp"
#include "recording_event_sink.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::engine::testing {

// A zone with one offset at every instant; remembers the instants it was asked about.
class FixedOffset final : public localtime::LocalOffset {
 public:
  explicit FixedOffset(std::int32_t seconds) : seconds_(seconds) {}
  std::int32_t local_utc_offset(Micros at) const override {
    std::lock_guard lock(mu_);
    asked_.push_back(at);
    return seconds_;
  }
  std::vector<Micros> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  const std::int32_t seconds_;
  mutable std::mutex mu_;
  mutable std::vector<Micros> asked_;
};

// Records the operations the engine asks for, as "op path"; answers Ok unless told to fail.
class AdapterDouble final : public local::FolderAdapter {
 public:
  explicit AdapterDouble(bool on_paths) : on_paths_(on_paths) {}

  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void fail_deletes() { fail("delete"); }
  // Every later call of the operation `op` ("materialize", "read-only", ...) fails.
  void fail(const std::string& op) {
    std::lock_guard lock(mu_);
    failing_.push_back(op);
  }

  Result<void> materialize_item(const store::Item& item) override {
    return note("materialize", item);
  }
  Result<void> update_item(const store::Item& item) override { return note("update", item); }
  Result<void> identity_variant_1(const store::Item&) override { return {}; }
  Result<void> identity_variant_2(const store::Item&) override { return {}; }
  Result<void> identity_variant_3(const store::Item&) override { return {}; }
  Result<void> identity_variant_4(const store::Item&) override { return {}; }
  Result<void> reserved_operation(std::string_view, std::string_view) override { return {}; }
  Result<void> move_item(const store::Item& item, std::string_view) override {
    return note("move", item);
  }
  Result<void> delete_item(const store::Item& item) override { return note("delete", item); }
  Result<void> install_file_item(const store::Item& item, const std::filesystem::path&,
                                 std::optional<mode_t>) override {
    return note("install", item);
  }
  Result<void> dehydrate_item(const store::Item& item) override { return note("dehydrate", item); }
  Result<local::EvictionOutcome> evict_item(const store::Item&, std::string_view) override {
    return local::EvictionOutcome::Evicted;
  }
  Result<local::EvictionOutcome> eviction_outcome(const store::Item&, std::string_view) override {
    return local::EvictionOutcome::Unknown;
  }
  Result<void> finish_eviction(std::string_view) override { return {}; }
  Result<void> set_read_only_item(const store::Item& item, bool read_only) override {
    return note(read_only ? "read-only" : "writable", item);
  }
  Result<void> pin_changed_item(const store::Item&, store::Pin) override { return {}; }
  bool works_on_paths() const override { return on_paths_; }

 private:
  Result<void> note(const char* op, const store::Item& item) {
    std::lock_guard lock(mu_);
    if (std::find(failing_.begin(), failing_.end(), op) != failing_.end()) {
      return std::unexpected(CoreError::platform_adapter(std::string(op) + " refused"));
    }
    calls_.push_back(std::string(op) + " " + item.path.string());
    return {};
  }

  const bool on_paths_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::string> failing_;
};

// The personal space (kind 0, write) and a team space, with their root folders 1 and 2.
inline constexpr const char* kPersonalBlob = "x'01000000000000000000000000000000'";
inline constexpr const char* kTeamBlob = "x'02000000000000000000000000000000'";
inline Uuid team_space_id() {
  Uuid id;
  id.bytes[0] = 0x02;
  return id;
}

// One line per record: "changed PATH STATE", "removed ID", "conflict ITEM ORIGINAL -> COPY",
// "problem KIND: MESSAGE", "space added DIR (NAME) kind KIND read-only 0|1", "space removed"
// (STATE and KIND as numbers, ITEM "-" when none).
std::string describe(const events::ItemChange& change);
std::vector<std::string> describe(const events::ItemChangeList& list);

// What `sink` was told, as describe() writes it (transfers, downloads, snippets and status left
// out).
std::vector<std::string> lines_of(const zimbrel::testing::RecordingEventSink& sink);

class ConflictsTest : public ::testing::Test {
 protected:
  // 12:07Z on 6 May 2024, 14:07 at the fixed offset of two hours.
  static constexpr Micros kWall = 1'714'997'220'000'000;
  static constexpr std::int32_t kOffset = 7200;

  void SetUp() override;

  // The engine's record; its adapter is the recording double, working on paths unless
  // `adapter_on_paths_` was cleared, or the real plain adapter when `plain_adapter_` was set
  // (before the first call).
  EngineShared& engine();
  store::Connection& conn();
  void unlock() { tx_.reset(); }
  // Drops the engine and the database as a process that ended would, and opens the database
  // again; the next engine() builds a fresh record.
  void reopen();
  void exec(const std::string& sql);
  std::int64_t int_value(const std::string& sql);
  std::string text_value(const std::string& sql);

  // The personal space "Mijn bestanden" (root item 1; `personal` gives its kind, permission and
  // removing, or "" for none) and the read-only team space "Design" at "Team folders/Design"
  // (root item 2), with their folders on disk.
  void add_spaces(const std::string& personal = "0, 1, 0");
  // An items row; `node` 0 for none. Its id is `id`.
  void add_item(std::int64_t id, const char* space_blob, int node, std::int64_t parent,
                const std::string& name, store::ItemKind kind, store::LocalState state,
                std::int64_t size = 0);
  store::SpaceRow space_row(const char* blob);
  store::ItemRow item_row(std::int64_t id);
  // Writes `content` at `rel` below the sync root, creating folders.
  void write(const std::filesystem::path& rel, const std::string& content);
  std::string read(const std::filesystem::path& rel);
  // The permission bits of the entry at `p` itself (a link is not followed); -1 when absent.
  static int mode_at(const std::filesystem::path& p);

  bool adapter_on_paths_ = true;
  bool plain_adapter_ = false;
  zimbrel::testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>(kWall);
  std::shared_ptr<FixedOffset> offset_ = std::make_shared<FixedOffset>(kOffset);
  std::shared_ptr<AdapterDouble> adapter_;  // null with the plain adapter
  std::shared_ptr<store::StateDb> db_;
  std::shared_ptr<EngineShared> engine_;
  std::optional<store::Tx> tx_;
};

}  // namespace zimbrel::core::engine::testing
