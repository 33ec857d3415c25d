/*
 * Builds the paths of the change-log and tree-snapshot endpoints and fetches one page from each,
 * leaving the sending, retrying and decoding to request_json.
 */
#include "remote/changes.hpp"

#include <fmt/format.h>

#include "remote/percent_encode.hpp"
#include "remote/request.hpp"

namespace zimbrel::core::remote {

std::string changes_path(const Uuid& space_id, std::uint64_t cursor) {
  return fmt::format("/spaces/{}/changes?cursor={}&limit={}", space_id.to_string(), cursor,
                     kChangesPageLimit);
}

// An empty token still adds "&page_token=", because presence is tested and not content.
std::string tree_page_path(const Uuid& space_id, const std::optional<std::string>& page_token) {
  std::string path = fmt::format("/spaces/{}/tree?limit={}", space_id.to_string(), kTreePageLimit);
  if (page_token) {
    path += "&page_token=";
    // The token is encoded because a raw "&" or "#" in it would cut the query value short.
    path += percent_encode(*page_token);
  }
  return path;
}

// space_id is held by reference and read only when the awaitable first runs, so it must stay alive
// until then.
boost::asio::awaitable<Result<ChangesResponse>> get_changes(const RemoteClient& client,
                                                            const Uuid& space_id,
                                                            std::uint64_t cursor) {
  // A named local, not a temporary inside the co_await: GCC 12 can destroy those twice.
  auto op = request_json<ChangesResponse>(client, HttpMethod::Get, changes_path(space_id, cursor),
                                          std::nullopt, std::nullopt);
  // An awaitable is move-only, hence the move.
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<TreeResponse>> get_tree_page(const RemoteClient& client,
                                                           const Uuid& space_id,
                                                           std::optional<std::string> page_token) {
  auto op = request_json<TreeResponse>(
      client, HttpMethod::Get, tree_page_path(space_id, page_token), std::nullopt, std::nullopt);
  co_return co_await std::move(op);
}

}  // namespace zimbrel::core::remote
