#include "engine/uploads/trashed_copy.hpp"

#include "engine/conflicts/conflict_names.hpp"
#include "remote/node_requests.hpp"
#include "values/uuid_v7.hpp"

namespace zimbrel::core::engine {
namespace {

// The numbered names tried, as a local move's free-name search tries them.
constexpr std::uint32_t kFirstNumber = 2;
constexpr std::uint32_t kLastNumber = 1000;

}  // namespace

boost::asio::awaitable<Result<bool>> copy_trashed_version(api::EngineShared& shared,
                                                          const Uuid& node_id) {
  auto asking = remote::get_node_detail(*shared.remote, node_id);
  auto detail = co_await std::move(asking);
  if (!detail && detail.error().server_code() == ErrorCode::NotFound) co_return false;
  if (!detail) co_return std::unexpected(std::move(detail.error()));
  const remote::Node& node = detail->node;
  if (node.kind != NodeKind::File || !node.parent_id || !detail->version ||
      !detail->version->manifest) {
    co_return false;
  }
  const remote::Version& version = *detail->version;
  for (std::uint32_t n = kFirstNumber; n <= kLastNumber; ++n) {
    remote::CreateNodeRequest request{.space_id = node.space_id,
                                      .parent_id = *node.parent_id,
                                      .name = numbered_name(node.name, n, false),
                                      .kind = NodeKind::File,
                                      .modified_at = node.modified_at,
                                      .size = version.size_bytes,
                                      .content_hash = version.content_hash,
                                      .manifest = version.manifest,
                                      .base_version_id = std::nullopt};
    auto creating = remote::create_node(*shared.remote, std::move(request), new_uuid_v7());
    auto created = co_await std::move(creating);
    if (created) co_return true;
    const auto code = created.error().server_code();
    if (code == ErrorCode::NameTaken) continue;
    // Its folder went too: no place to put it back.
    if (code == ErrorCode::NotFound) co_return false;
    co_return std::unexpected(std::move(created.error()));
  }
  co_return std::unexpected(CoreError::invalid_input("no free name found"));
}

}  // namespace zimbrel::core::engine
