#include "engine/uploads/trashed_copy.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "engine/conflicts/conflict_names.hpp"
#include "remote/node_requests.hpp"
#include "values/uuid_from_bytes.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// The numbered names tried, as a local move's free-name search tries them.
constexpr std::uint32_t kFirstNumber = 2;
constexpr std::uint32_t kLastNumber = 1000;
// Folders climbed from a changed node towards the copied folder before it is left out.
constexpr int kMaxCopyClimb = 256;

// The request that makes `node` again under `parent` as `name`; none for a file without a
// version to copy.
std::optional<remote::CreateNodeRequest> copy_request(const wire::NodeDetail& detail,
                                                      const Uuid& parent, std::string name) {
  const wire::Node& node = detail.node;
  remote::CreateNodeRequest request{.space_id = node.space_id,
                                    .parent_id = parent,
                                    .name = std::move(name),
                                    .kind = node.kind,
                                    .modified_at = node.modified_at};
  if (node.kind == wire::NodeKind::Folder) return request;
  if (!detail.version || !detail.version->manifest) return std::nullopt;
  request.size = detail.version->size_bytes;
  request.content_hash = detail.version->content_hash;
  request.manifest = detail.version->manifest;
  return request;
}

// The key of the creation of `trashed`'s copy under number `n`: the same at every retry of the
// row whose key is `row_key`, so that the server answers a retry with the node it made.
Uuid copy_key(const Uuid& row_key, const Uuid& trashed, std::uint32_t n) {
  std::array<std::uint8_t, 36> bytes{};
  auto at = std::copy(row_key.bytes.begin(), row_key.bytes.end(), bytes.begin());
  at = std::copy(trashed.bytes.begin(), trashed.bytes.end(), at);
  for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(n >> shift);
  return uuid_from_bytes(bytes);
}

// The new node's id; none when the name is taken (with `numbered`: every numbered name up to
// kLastNumber is, which is an error) or the parent is gone.
asio::awaitable<Result<std::optional<Uuid>>> create_copy(EngineShared& shared,
                                                         remote::CreateNodeRequest request,
                                                         bool numbered, const Uuid& row_key,
                                                         const Uuid& trashed) {
  const std::string name = request.name;
  for (std::uint32_t n = kFirstNumber; n <= kLastNumber; ++n) {
    if (numbered) request.name = numbered_name(name, n, request.kind == wire::NodeKind::Folder);
    auto creating = remote::create_node(*shared.remote, request, copy_key(row_key, trashed, n));
    auto created = co_await std::move(creating);
    if (created) co_return created->node.id;
    if (created.error().server_code() == ErrorCode::NotFound) co_return std::nullopt;
    if (created.error().server_code() != ErrorCode::NameTaken) {
      co_return std::unexpected(std::move(created.error()));
    }
    if (!numbered) co_return std::nullopt;
  }
  co_return std::unexpected(CoreError::invalid_input("no free name found"));
}

// Puts `node_id` into the copy with the folders between it and a node already placed; `placed`
// maps trashed nodes to their copies. A node deleted at another time than the folder
// (`deleted_at`) was deleted on its own, and stays out. False when the node stays only in the
// trash: too deep, without a version, or its name or place met elsewhere.
asio::awaitable<Result<bool>> place_copy(EngineShared& shared, const Uuid& node_id,
                                         const std::optional<Micros>& deleted_at,
                                         const Uuid& row_key, std::map<Uuid, Uuid>& placed) {
  std::vector<wire::NodeDetail> chain;
  for (Uuid at = node_id; !placed.contains(at);) {
    if (chain.size() >= kMaxCopyClimb) co_return false;
    auto asking = remote::get_node_detail(*shared.remote, at);
    auto detail = co_await std::move(asking);
    if (!detail && detail.error().server_code() == ErrorCode::NotFound) co_return true;
    if (!detail) co_return std::unexpected(std::move(detail.error()));
    if (!detail->node.parent_id || detail->node.deleted_at != deleted_at) co_return true;
    at = *detail->node.parent_id;
    chain.push_back(std::move(*detail));
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto request = copy_request(*it, placed.at(*it->node.parent_id), it->node.name);
    if (!request) co_return false;
    auto creating = create_copy(shared, std::move(*request), false, row_key, it->node.id);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    if (!*created) co_return false;
    placed.emplace(it->node.id, **created);
  }
  co_return true;
}

// A trashed node's copy made beside it, and when the trashed node was deleted.
struct CopyBeside {
  Uuid id;
  std::optional<Micros> deleted_at;
};

// Makes `node_id`'s copy beside it under its first free numbered name. None when there is nothing
// to copy (purged, not of `kind`, at the top, a file without a version) or its folder is gone.
asio::awaitable<Result<std::optional<CopyBeside>>> copy_beside(EngineShared& shared,
                                                               const Uuid& node_id,
                                                               wire::NodeKind kind,
                                                               const Uuid& row_key) {
  auto asking = remote::get_node_detail(*shared.remote, node_id);
  auto detail = co_await std::move(asking);
  if (!detail && detail.error().server_code() == ErrorCode::NotFound) co_return std::nullopt;
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  if (detail->node.kind != kind || !detail->node.parent_id) co_return std::nullopt;
  auto request = copy_request(*detail, *detail->node.parent_id, detail->node.name);
  if (!request) co_return std::nullopt;
  auto creating = create_copy(shared, std::move(*request), true, row_key, node_id);
  auto created = co_await std::move(creating);
  if (!created) co_return std::unexpected(std::move(created.error()));
  if (!*created) co_return std::nullopt;
  co_return CopyBeside{.id = **created, .deleted_at = detail->node.deleted_at};
}

}  // namespace

asio::awaitable<Result<bool>> copy_trashed_version(EngineShared& shared, const Uuid& node_id,
                                                   const Uuid& row_key) {
  auto copying = copy_beside(shared, node_id, wire::NodeKind::File, row_key);
  auto copy = co_await std::move(copying);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  co_return copy->has_value();
}

asio::awaitable<Result<bool>> copy_trashed_changes(EngineShared& shared, const Uuid& folder,
                                                   const std::vector<Uuid>& changed,
                                                   const Uuid& row_key) {
  auto copying = copy_beside(shared, folder, wire::NodeKind::Folder, row_key);
  auto copy = co_await std::move(copying);
  if (!copy) co_return std::unexpected(std::move(copy.error()));
  if (!*copy) co_return false;
  std::map<Uuid, Uuid> placed{{folder, (*copy)->id}};
  bool whole = true;
  for (const Uuid& node_id : changed) {
    auto placing = place_copy(shared, node_id, (*copy)->deleted_at, row_key, placed);
    auto done = co_await std::move(placing);
    if (!done) co_return std::unexpected(std::move(done.error()));
    whole = whole && *done;
  }
  co_return whole;
}

}  // namespace zimbrel::core::engine
