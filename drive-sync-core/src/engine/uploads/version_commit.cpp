/*
 * Sends one finished content upload to the server and settles the answer locally. commit_upload
 * drives the steps: send makes the create or commit request, and its result goes either to
 * finish_upload_commit or, as an error, to settle_refusal. The item's node id, as loaded by the
 * job, picks the request and later the meaning of a refusal, so it must not change during an
 * attempt. An outcome of UploadDefer means that local state was put right and a later run has to
 * send again.
 */
#include "engine/uploads/version_commit.hpp"

#include "engine/conflicts/conflict_copy.hpp"
#include "engine/uploads/commit_bookkeeping.hpp"
#include "engine/uploads/commit_refusals.hpp"
#include "engine/uploads/gone_node.hpp"
#include "engine/uploads/node_jobs.hpp"
#include "engine/uploads/own_commits.hpp"
#include "engine/uploads/reconcile_upload.hpp"
#include "remote/chunk_requests.hpp"
#include "remote/node_requests.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;

// Entries keep the order of file.chunks. Chunks of 5 and 3 bytes at offsets 0 and 5 become entries
// with size 5, offset 0 and size 3, offset 5; no chunks give an empty manifest.
std::vector<wire::ChunkManifestEntry> manifest_of(const common::ChunkedFile& file) {
  std::vector<wire::ChunkManifestEntry> manifest;
  manifest.reserve(file.chunks.size());
  for (const common::ChunkRecord& chunk : file.chunks) {
    manifest.push_back({.hash = chunk.hash, .size = chunk.len, .offset = chunk.offset});
  }
  return manifest;
}

// The version the new content replaces: the staged edit's base when it has one.
std::optional<Uuid> base_version_of(const CommitInput& input) {
  // A staged row without a base falls through to the item's version, and when that is absent too
  // the commit goes out with no base.
  if (input.staged && input.staged->base_version) return input.staged->base_version;
  return input.item.version_id;
}

// The create or the commit; only the answer's node is used.
asio::awaitable<Result<wire::Node>> send(const EngineShared& shared, const CommitInput& input) {
  const Micros modified_at = clamp_micros(input.modified_at);
  if (!input.item.node_id) {
    remote::CreateNodeRequest request{.space_id = input.item.space_id,
                                      .parent_id = input.parent_node_id,
                                      .name = input.item.name,
                                      .kind = wire::NodeKind::File,
                                      .modified_at = modified_at,
                                      .size = input.file.meta.size,
                                      .content_hash = input.file.content_hash,
                                      .manifest = manifest_of(input.file)};
    // The key comes from the row and is not made here, so a repeated attempt for the same row
    // carries the same key.
    auto creating = remote::create_node(*shared.remote, std::move(request), input.row.idem_key);
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return std::move(created->node);
  }
  remote::CommitRequest request{.modified_at = modified_at,
                                .size = input.file.meta.size,
                                .content_hash = input.file.content_hash,
                                .manifest = manifest_of(input.file),
                                .base_version_id = base_version_of(input)};
  // The create branch has returned above, so node_id holds a value here.
  auto committing = remote::commit_version(*shared.remote, *input.item.node_id, std::move(request),
                                           input.row.idem_key);
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(std::move(committed.error()));
  co_return std::move(committed->node);
}

// The refusals settled here; any other failure is the outcome as it came.
asio::awaitable<UploadOutcome> settle_refusal(std::shared_ptr<EngineShared> shared,
                                              const CommitInput& input, CoreError error) {
  // An error without a server code leaves this empty. It then equals none of the codes below and
  // falls to the last branch, which returns the error unchanged.
  const std::optional<ErrorCode> code = error.server_code();
  const bool created = !input.item.node_id;
  if (code == ErrorCode::NotFound) {
    if (created) {
      // A create names no node of its own, so the node not found is taken to be the parent.
      auto restoring = create_node_step(shared, input.row, input.parent_node_id);
      co_return co_await std::move(restoring);
    }
    // The lambda borrows shared and input, so both must outlive the blocking job; awaiting it
    // before going on keeps this frame in place.
    auto forgetting = common::spawn_blocking(
        [&] { return forget_deleted_node(*shared->db, input.item, input.row.space_id); });
    auto forgotten = co_await std::move(forgetting);
    if (!forgotten) co_return std::move(forgotten.error());
    // This attempt cannot go on to a create: input.item still holds the old node id. The next run
    // has to load the item again.
    co_return UploadDefer{};
  }
  // Only the Conflict branch and the NameTaken branch of a create get past this chain, and both
  // fill node; the others return. The dereferences below rely on that.
  std::optional<wire::Node> node;
  if (code == ErrorCode::Conflict) {
    auto details = parse_conflict(error);
    if (!details) co_return std::move(details.error());
    node = std::move(details->current_node);
  } else if (code == ErrorCode::NameTaken && created) {
    auto existing = parse_name_taken(error);
    if (!existing) co_return std::move(existing.error());
    node = std::move(*existing);
  } else if (code == ErrorCode::NameTaken) {
    // Reached only for an item that has a node, because the branch above takes the creates.
    auto keeping = common::spawn_blocking([&] { return keep_conflict_copy(*shared, input.row); });
    auto kept = co_await std::move(keeping);
    co_return outcome_of(std::move(kept));
  } else {
    co_return std::move(error);
  }
  // The node in the item's place may hold this device's own earlier commit, whose bookkeeping
  // was lost: then it is the base of the next commit, no one else's edit.
  if (node->content_hash != input.file.content_hash) {
    // Equal hashes skip this step: the server already holds this content, so there is nothing to
    // adopt. With different hashes, true ends the attempt with a defer, while false goes on to
    // reconcile with the same node, which is why node is only borrowed here and moved afterwards.
    auto adopting =
        common::spawn_blocking([&] { return adopt_own_commit(*shared, input.row, *node); });
    auto adopted = co_await std::move(adopting);
    if (!adopted) co_return std::move(adopted.error());
    if (*adopted) co_return UploadDefer{};
  }
  // The stat the content was hashed from guards the item's Hydrated state.
  auto reconciling = reconcile_with_server_node(shared, {.node = std::move(*node),
                                                         .row = input.row,
                                                         .staged = input.staged,
                                                         .content_hash = input.file.content_hash,
                                                         .hashed_from = input.file.meta});
  co_return co_await std::move(reconciling);
}

}  // namespace

// Both parameters are taken by value so that the coroutine frame owns them across each suspension;
// send and settle_refusal hold only references to input.
asio::awaitable<UploadOutcome> commit_upload(std::shared_ptr<EngineShared> shared,
                                             CommitInput input) {
  // An Asio awaitable starts when it is awaited, so nothing is sent until the next line.
  auto sending = send(*shared, input);
  auto sent = co_await std::move(sending);
  if (!sent) {
    auto settling = settle_refusal(shared, input, std::move(sent.error()));
    co_return co_await std::move(settling);
  }
  // Asked only after the server accepted, which leaves a new version there and the local rows
  // untouched. An empty function must not be called, hence the test first.
  if (input.lose_bookkeeping && input.lose_bookkeeping()) co_return CoreError::cancelled();
  // created repeats the test by which send chose its request, on the same input, so the
  // bookkeeping matches what was sent.
  auto finishing =
      finish_upload_commit(shared, UploadCommit{.node = std::move(*sent),
                                                .file_meta = input.file.meta,
                                                .content_hash = input.file.content_hash,
                                                .chunks = input.file.chunks,
                                                .staged = input.staged,
                                                .row = input.row,
                                                .created = !input.item.node_id,
                                                .transfer = input.transfer});
  auto finished = co_await std::move(finishing);
  co_return outcome_of(std::move(finished));
}

Result<void> forget_deleted_node(store::StateDb& db, const store::ItemRow& item,
                                 const Uuid& space_id) {
  // One transaction covers both changes, so an item cannot end up without its node and without a
  // queued upload to create a new one.
  return db.transaction(
      [&](store::Tx& tx) { return forget_file_node(tx.connection(), item, space_id); });
}

}  // namespace zimbrel::core::engine
