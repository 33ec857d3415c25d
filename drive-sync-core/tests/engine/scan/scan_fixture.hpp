// A real state.db and sync root in a temp folder, the plain folder adapter, a stepped clock and
// a sink that keeps what it is told, for the local scan. Rows are seeded directly; the helpers
// seed them as a completed sync would have left them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conflicts/conflicts_fixture.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/scan/scan_context.hpp"
#include "fake_clock.hpp"
#include "store/space_rows.hpp"
#include "store/state_db.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::engine::testing {

// The personal space, writable, at "Mine" (root item 1) and the read-only team space "Design" at
// "Team folders/Design" (root item 2).
inline constexpr const char* kMineBlob = "x'01000000000000000000000000000000'";
inline constexpr const char* kDesignBlob = "x'02000000000000000000000000000000'";
inline constexpr std::int64_t kMineRoot = 1;
inline constexpr std::int64_t kDesignRoot = 2;
// The modification time the helpers give seeded files, in microseconds.
inline constexpr Micros kFileTime = 1'600'000'000'123'456;

class ScanTest : public ::testing::Test {
 protected:
  static constexpr Micros kWall = 1'714'997'220'000'000;

  void SetUp() override;

  EngineShared& engine() { return *engine_; }
  const std::filesystem::path& root() const { return root_; }

  // Both spaces with their root rows and folders, synced once.
  void add_spaces();
  // A folder or file on disk below the folder item `parent` with its row as a finished sync
  // leaves it: Hydrated, a node id, its inode, and for a file its size and time (kFileTime unless
  // given) as both the server's and the recorded local ones.
  std::int64_t synced_folder(std::int64_t parent, const std::string& name);
  std::int64_t synced_file(std::int64_t parent, const std::string& name,
                           const std::string& content = "data", Micros mtime = kFileTime);
  // The absolute path of an item's entry.
  std::filesystem::path path_of(std::int64_t id);

  // One full scan, which must succeed.
  ScanCounts full_scan();
  // A fresh context over the space `blob` with its own change list (changes()).
  ScanContext context(const char* blob);
  events::ItemChangeList& changes() { return changes_; }
  // The events delivered to the sink so far, as describe() writes them.
  std::vector<std::string> lines() const { return lines_of(*sink_); }

  void exec(const std::string& sql);
  std::int64_t int_value(const std::string& sql);
  std::string text_value(const std::string& sql);
  // "id:name:kind:state" of the rows below `parent`, by id.
  std::string children(std::int64_t parent);
  // "item_id:op" of every queue_upload row, by id.
  std::string uploads();
  store::ItemRow item(std::int64_t id);
  store::SpaceRow space(const char* blob);

  zimbrel::testing::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<zimbrel::testing::FakeClock> clock_ =
      std::make_shared<zimbrel::testing::FakeClock>(kWall);
  std::shared_ptr<store::StateDb> db_;
  std::shared_ptr<zimbrel::testing::RecordingEventSink> sink_ =
      std::make_shared<zimbrel::testing::RecordingEventSink>();
  std::shared_ptr<EngineShared> engine_;
  events::ItemChangeList changes_;
  std::deque<store::SpaceRow> spaces_;  // rows read by context(), kept alive for it

 private:
  std::int64_t add_row(std::int64_t parent, const std::string& name, bool folder);
};

// Sets the modification time of `path` (not following a link) to `micros`.
void set_mtime(const std::filesystem::path& path, Micros micros);
// The inode of `path` (not following a link).
std::uint64_t inode_of(const std::filesystem::path& path);

}  // namespace zimbrel::core::engine::testing
