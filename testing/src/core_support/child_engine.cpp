/*
 * Opens the state database, then the folder adapter, and moves both into a new engine record; the
 * first step that fails returns its error unchanged, and the steps after it do not run.
 */
#include "child_engine.hpp"

#include "local/plain_folder_adapter.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

core::Result<std::shared_ptr<core::engine::EngineShared>> child_engine_record(
    const std::filesystem::path& dir) {
  auto db = core::store::open_state_db(dir / "state.db", false);
  if (!db) return std::unexpected(db.error());
  const std::filesystem::path root = dir / "root";
  auto adapter = core::local::open_plain_adapter(root, 022);
  if (!adapter) return std::unexpected(adapter.error());
  return core::engine::make_engine_shared({
      .sync_root = root,
      .device_name = "laptop",
      .saved_changes_dir = root / "Saved changes",
      .db = std::move(*db),
      .adapter = std::move(*adapter),
      .events = std::make_shared<core::events::EventSinkHolder>(),
  });
}

}  // namespace zimbrel::testing
