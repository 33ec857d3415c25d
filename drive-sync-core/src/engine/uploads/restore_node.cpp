/*
 * Restores a node by alternating two requests: the restore itself and, when a live node has one of
 * the names it needs, a move of that node to a numbered name. Each clash is read from the
 * restore's own error, so names are freed one at a time until the restore succeeds or the limit is
 * reached.
 */
#include "engine/uploads/restore_node.hpp"

#include "engine/conflicts/conflict_names.hpp"
#include "engine/conflicts/free_numbered_name.hpp"
#include "engine/uploads/commit_refusals.hpp"
#include "remote/node_requests.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// Nodes moved aside for one restore: each is one deleted folder's name on the way up.
constexpr int kMaxAsides = 16;

// The live node holding a name moves to the first numbered form of it its folder has free.
asio::awaitable<Result<void>> move_aside(api::EngineShared& shared, const remote::Node& holder) {
  // With numbers 2 and 3 taken, two requests are refused and the third succeeds with 4. Each has a
  // different body, hence a fresh key.
  for (std::uint32_t n = 2; n <= kLastFreeNameNumber; ++n) {
    const std::string body = remote::move_node_body(
        {.name = numbered_name(holder.name, n, holder.kind == NodeKind::Folder), .parent_id = {}});
    auto moving = remote::mutate_node(*shared.remote, HttpMethod::Patch,
                                      remote::node_path(holder.id), body, new_uuid_v7());
    auto moved = co_await std::move(moving);
    // A holder that has disappeared meanwhile no longer occupies the name, which serves as well as
    // a move.
    if (moved || moved.error().server_code() == ErrorCode::NotFound) co_return Result<void>{};
    if (moved.error().server_code() != ErrorCode::NameTaken) {
      co_return std::unexpected(std::move(moved.error()));
    }
  }
  co_return fail(CoreError::invalid_input("no free name found"));
}

}  // namespace

asio::awaitable<Result<void>> restore_node(api::EngineShared& shared, const Uuid& node_id) {
  for (int aside = 0;; ++aside) {
    auto restoring =
        remote::mutate_node(*shared.remote, HttpMethod::Post, remote::node_restore_path(node_id),
                            std::nullopt, new_uuid_v7());
    auto restored = co_await std::move(restoring);
    if (restored || restored.error().server_code() == ErrorCode::NotFound) co_return Result<void>{};
    // The count starts at 0, so up to 16 nodes are moved and the restore is asked at most 17
    // times; the last refusal is returned.
    if (restored.error().server_code() != ErrorCode::NameTaken || aside == kMaxAsides) {
      co_return std::unexpected(std::move(restored.error()));
    }
    auto holder = parse_name_taken(restored.error());
    if (!holder) co_return std::unexpected(std::move(restored.error()));
    auto moving = move_aside(shared, *holder);
    if (auto moved = co_await std::move(moving); !moved) co_return moved;
  }
}

}  // namespace zimbrel::core::engine
