// Searching the server for one connection's files and folders.
#include "api/core_api.hpp"
#include "api/revocation.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/engine.hpp"
#include "runtime/runtime.hpp"
#include "search/search.hpp"

namespace zimbrel::core::api {

Result<std::vector<search::SearchResult>> CoreApi::search(const ConnectionId& id,
                                                          std::string_view query) const {
  // Held for the whole call, so a removal of the connection meanwhile answers FileInUse.
  auto session = usable_session(id);
  if (!session) return std::unexpected(std::move(session.error()));
  if (auto usable = require_not_revoked(**session); !usable) {
    return std::unexpected(std::move(usable.error()));
  }
  if (!(*session)->engine) return fail(CoreError::not_engine_process());
  const std::shared_ptr<engine::EngineShared>& shared = (*session)->engine->shared;
  auto hits =
      runtime_->block_on(search::search_nodes(*shared->remote, std::string(query), std::nullopt));
  if (!hits) return std::unexpected(std::move(hits.error()));
  return search::match_search_hits(*shared->db, *hits);
}

}  // namespace zimbrel::core::api
