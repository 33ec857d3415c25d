/*
 * Settles an upload whose bytes need no sending, once the server has told what became of the
 * item's node. A missing or deleted node sends the item back to be created anew, while a live one,
 * or an item with no node yet, lets the row finish without a commit. Only after that finish is a
 * newer server version queued for download, because fetch_newer_version passes over an item that
 * is not Hydrated.
 */
#include "engine/uploads/unchanged_content.hpp"

#include "engine/uploads/commit_bookkeeping.hpp"
#include "engine/uploads/version_commit.hpp"
#include "remote/node_requests.hpp"
#include "runtime/runtime.hpp"
#include "store/download_queue.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// The settled item still stands on `node` as this device's copy of an older version: the newer
// one comes down as it would have through the pull.
Result<void> fetch_newer_version(store::StateDb& db, std::int64_t item_id, const wire::Node& node) {
  // Reads the item afresh, as the caller's copy predates the request and the settling: one that is
  // gone, on another node, edited again or already at this version asks for no download.
  store::Tx tx = db.lock();
  store::Connection& conn = tx.connection();
  auto item = store::load_item(conn, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item || (*item)->node_id != node.id ||
      (*item)->local_state != store::LocalState::Hydrated ||
      (*item)->version_id == node.current_version_id) {
    return {};
  }
  return store::request_download(conn, item_id, store::kPolicyPriority);
}

}  // namespace

asio::awaitable<UploadOutcome> settle_unchanged_content(std::shared_ptr<EngineShared> shared,
                                                        store::QueueUploadRow row,
                                                        store::ItemRow item,
                                                        std::optional<store::StagedRow> staged,
                                                        common::FileMeta hashed_from) {
  std::optional<wire::Node> node;
  if (item.node_id) {
    auto asking = remote::get_node_detail(*shared->remote, *item.node_id);
    auto detail = co_await std::move(asking);
    if (detail) {
      // A deleted node leaves `node` empty just as NotFound does, so both are handled as one case
      // below.
      if (!detail->node.deleted_at) node = std::move(detail->node);
    } else if (detail.error().server_code() != ErrorCode::NotFound) {
      co_return std::move(detail.error());
    }
  }
  if (item.node_id && !node) {
    auto forgetting = common::spawn_blocking(
        [&] { return forget_deleted_node(*shared->db, item, row.space_id); });
    auto forgotten = co_await std::move(forgetting);
    if (!forgotten) co_return std::move(forgotten.error());
    co_return UploadDefer{};
  }
  // Must be taken before `staged` is moved away. With a staged base of v3 and the node now at v4,
  // the two differ and fetch_newer_version is called.
  const std::optional<Uuid> bytes_version =
      staged && staged->base_version ? staged->base_version : item.version_id;
  auto finishing = finish_upload_without_commit(shared, row, std::move(staged), hashed_from);
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::move(finished.error());
  if (node && node->current_version_id != bytes_version) {
    if (auto fetched = fetch_newer_version(*shared->db, item.id, *node); !fetched) {
      co_return std::move(fetched.error());
    }
  }
  co_return UploadDone{};
}

}  // namespace zimbrel::core::engine
