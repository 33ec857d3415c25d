/*
 * Goes from a path as typed to an item record in three steps: absolute path, sync root, database
 * row. Each step returns its own error text and ends the search.
 */
#include "item_path.hpp"

#include "api/core_api.hpp"
#include "api/session_item_record.hpp"
#include "error_message.hpp"
#include "path_argument.hpp"
#include "store/state_db.hpp"

namespace zimbrel::client {

std::expected<std::pair<core::api::ConnectionSummary, core::store::Item>, std::string>
resolve_item_path(const core::api::CoreApi& api, std::string_view path) {
  auto absolute = absolute_argument_path(path);
  if (!absolute) return std::unexpected(absolute.error());
  const auto connections = api.list_connections();
  const auto match = match_sync_root(connections, *absolute);
  if (!match) return std::unexpected(std::string(path) + " is not inside a sync root");
  // The index is a position in this very list, so a second list_connections call could not stand
  // in for it.
  const core::api::ConnectionSummary& connection = connections[match->index];

  auto session = api.get_session(connection.id);
  if (!session) return std::unexpected(error_message(session.error()));
  // A stored session may already be closed, so this comes before its database is used.
  if ((*session)->closed()) return std::unexpected(error_message(core::CoreError::file_in_use()));

  // One lock from the spaces to the item record, so the row read is the row described.
  auto tx = (*session)->db->lock();
  auto row = find_item_at(tx.connection(), match->relative, path);
  if (!row) return std::unexpected(row.error());
  auto item = core::api::session_item_record(**session, tx.connection(), *row);
  if (!item) return std::unexpected(error_message(item.error()));
  // The summary is copied out of the local list and the item moved, so the result outlives both
  // list and lock.
  return std::pair{connection, std::move(*item)};
}

}  // namespace zimbrel::client
