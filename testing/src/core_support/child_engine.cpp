#include "child_engine.hpp"

#include "local/plain_folder_adapter.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

core::Result<std::shared_ptr<core::api::EngineShared>> child_engine_record(
    const std::filesystem::path& dir) {
  auto db = core::store::open_state_db(dir / "state.db", false);
  if (!db) return std::unexpected(db.error());
  auto engine = std::make_shared<core::api::EngineShared>();
  engine->sync_root = dir / "root";
  engine->saved_changes_dir = engine->sync_root / "Saved changes";
  engine->device_name = "laptop";
  engine->db = std::move(*db);
  auto adapter = core::local::open_plain_adapter(engine->sync_root, 022);
  if (!adapter) return std::unexpected(adapter.error());
  engine->adapter = std::move(*adapter);
  engine->events = std::make_shared<core::api::EventSinkHolder>();
  return engine;
}

}  // namespace zimbrel::testing
