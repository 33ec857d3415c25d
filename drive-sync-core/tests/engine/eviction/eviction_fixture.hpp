// Test support for freeing files: one personal space "Mine" (root item 1) over a real state.db
// and a temp sync root, with the recording adapter or the plain one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core_support/engine_context_test.hpp"
#include "events/item_change.hpp"
#include "store/item.hpp"

namespace zimbrel::core::testing {

inline constexpr const char* kMineBlob = "x'01000000000000000000000000000000'";

class EvictionTest : public zimbrel::testing::EngineContextTest {
 protected:
  void SetUp() override;

  // Statements and reads that let the lock go again, so engine code can take it.
  void sql(std::string_view text);
  std::int64_t num(std::string_view query);
  std::string str(std::string_view query);

  // The engine's adapter becomes the plain folder adapter of the sync root.
  void use_plain_adapter();
  // A fully synced file below `parent` (a folder item of Mine): `content` written at its path,
  // its row Hydrated with node id 0x1000 + id, a version, the content's hash, its stat.
  void add_synced_file(std::int64_t id, const std::string& name, const std::string& content,
                       std::int64_t parent = 1, std::int64_t last_used = 0);
  void add_folder(std::int64_t id, const std::string& name, std::int64_t parent = 1);
  std::filesystem::path path_of(const std::string& relative) const {
    return sync_root_ / "Mine" / relative;
  }
  std::string read_file(const std::string& relative) const;
  void write_file(const std::string& relative, const std::string& content) const;
  // Whether the entry is a placeholder: mode 000 (the plain adapter's form for a file with
  // content).
  bool is_placeholder(const std::string& relative) const;
  // A lease of item `id` (its row must exist) that started at `started`, with a snapshot of the
  // item as "Mine/f{id}.txt".
  void add_lease(std::int64_t id, const std::string& operation, std::int64_t started,
                 bool committed = false);
  // free_file with the fixture's change list.
  Result<void> free(std::int64_t id, std::optional<std::int64_t> selection = std::nullopt,
                    bool automatic = false);
  // The wall clock's now, as the engine reads it.
  Micros now() const { return clock_->wall_micros(); }

  events::ItemChangeList changes_;
};

}  // namespace zimbrel::core::testing
