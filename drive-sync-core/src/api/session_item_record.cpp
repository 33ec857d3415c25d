/*
 * Builds the Item of one row by one of two routes: through the shared state of an engine in this
 * process, or from the settings, path and pin read over the caller's connection.
 */
#include "api/session_item_record.hpp"

#include "engine/base/item_record.hpp"
#include "engine/base/item_view.hpp"
#include "engine/engine.hpp"
#include "policy/eviction_settings_load.hpp"
#include "store/item_path.hpp"
#include "store/space_rows.hpp"
#include "store/staged.hpp"

namespace zimbrel::core::api {

Result<store::Item> session_item_record(const Session& session, store::Connection& conn,
                                        const store::ItemRow& row) {
  auto space = store::load_space(conn, row.space_id);
  if (!space) return std::unexpected(space.error());
  if (!*space) return fail(CoreError::not_found("space"));
  if (session.engine) return engine::item_record(*session.engine->shared, conn, row, **space);

  auto settings = policy::load_eviction_settings(conn);
  if (!settings) return std::unexpected(settings.error());
  // One walk yields both the path and the pin that the view below needs.
  auto walked = store::item_path_and_pin(conn, row.id);
  if (!walked) return std::unexpected(walked.error());
  store::Item item =
      engine::build_item_view(*settings, row, **space, std::move(walked->path), walked->pin);
  // Changes the finished item in place, so it has to follow build_item_view and precede the
  // return.
  if (auto staged = store::apply_staged_edit(conn, item); !staged) {
    return std::unexpected(staged.error());
  }
  return item;
}

}  // namespace zimbrel::core::api
