/*
 * Renews a download's chunk grant in place, provided the node still has the version being
 * downloaded.
 */
#include "engine/base/chunk_grant.hpp"

#include "engine/base/engine_seams.hpp"
#include "remote/node_requests.hpp"

namespace zimbrel::core::engine {

boost::asio::awaitable<Result<void>> refresh_chunk_grant(EngineShared& shared, Uuid node_id,
                                                         Uuid version_id, ChunkGrant& grant) {
  auto detail = co_await remote::get_node_detail(*shared.remote, node_id);
  if (!detail) co_return fail(std::move(detail.error()));
  // A grant that came with another version must not serve chunks of this one.
  if (!detail->version || !detail->chunk_grant || detail->version->id != version_id) {
    co_return fail(CoreError::network("the file changed on the server during the download"));
  }
  // Stored only after every check, so a failed refresh leaves the old grant and its time as they
  // were.
  grant.grant = std::move(*detail->chunk_grant);
  grant.fetched_at = engine_clock(shared).now();
  co_return Result<void>();
}

}  // namespace zimbrel::core::engine
