#include "engine/uploads/unseen_below.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "remote/changes.hpp"
#include "remote/node_requests.hpp"

namespace zimbrel::core::engine {
namespace {

namespace asio = boost::asio;
using remote::ChangeOp;

// Folders climbed from one changed node before the answer is taken as "below".
constexpr int kMaxClimb = 256;

bool made_elsewhere(const EngineShared& shared, const remote::Change& change) {
  const std::optional<Uuid>& device = change.op == ChangeOp::Create
                                          ? change.node.created_by_device_id
                                          : change.node.updated_by_device_id;
  return !device || *device != shared.device_id;
}

// What is known of the tree: each node's parent (none: a root), and what was found below the
// folder or not.
struct TreeView {
  Uuid folder;
  std::map<Uuid, std::optional<Uuid>> parents;
  std::map<Uuid, bool> below;
};

asio::awaitable<Result<bool>> is_below(EngineShared& shared, TreeView& view,
                                       std::optional<Uuid> parent) {
  std::vector<Uuid> climbed;
  bool found = true;  // when the climb gives up
  for (int step = 0; step < kMaxClimb; ++step) {
    if (!parent) {
      found = false;
      break;
    }
    if (*parent == view.folder) break;
    if (auto known = view.below.find(*parent); known != view.below.end()) {
      found = known->second;
      break;
    }
    climbed.push_back(*parent);
    if (auto up = view.parents.find(*parent); up != view.parents.end()) {
      parent = up->second;
      continue;
    }
    auto asking = remote::get_node_detail(*shared.remote, *parent);
    auto detail = co_await std::move(asking);
    if (!detail && detail.error().server_code() == ErrorCode::NotFound) {
      // Gone for good: nothing below it stands anywhere.
      found = false;
      break;
    }
    if (!detail) co_return std::unexpected(std::move(detail.error()));
    parent = detail->node.parent_id;
    view.parents[climbed.back()] = parent;
  }
  for (const Uuid& id : climbed) view.below[id] = found;
  co_return found;
}

// Walks the changes; with `found` the nodes put or changed below are gathered there (a node deleted
// afterwards leaves it again) and the walk goes on, without it the first one ends the walk. True
// when one was met, or the log was cut short (`found` is then emptied: it cannot be all).
asio::awaitable<Result<bool>> walk_changes_below(EngineShared& shared, Uuid space_id, Uuid folder,
                                                 std::uint64_t known_seq, std::uint64_t through_seq,
                                                 ChangedBelow* found) {
  if (through_seq <= known_seq + 1) co_return false;
  TreeView view{.folder = folder, .parents = {}, .below = {}};
  std::uint64_t cursor = known_seq;
  while (cursor < through_seq) {
    auto reading = remote::get_changes(*shared.remote, space_id, cursor);
    auto page = co_await std::move(reading);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (page->snapshot_required) {
      // What was gathered so far is not all there is.
      if (found) *found = {};
      co_return true;
    }
    for (const remote::Change& change : page->changes) {
      if (change.seq > through_seq) co_return found && !found->nodes.empty();
      const wire::Node& node = change.node;
      if (node.id == folder) continue;
      view.parents[node.id] = node.parent_id;
      view.below.erase(node.id);
      if (change.op == ChangeOp::Delete || change.op == ChangeOp::Purge) {
        // Only a delete takes a change back out; after a move or rename it still stands in the
        // trash, and the copy reads where.
        if (found) {
          std::erase(found->nodes, node.id);
          std::erase(found->holding_unlisted, node.id);
        }
        continue;
      }
      if (!made_elsewhere(shared, change)) continue;
      auto climbing = is_below(shared, view, node.parent_id);
      auto below = co_await std::move(climbing);
      if (!below) co_return std::unexpected(std::move(below.error()));
      if (!*below) continue;
      if (!found) co_return true;
      if (std::ranges::find(found->nodes, node.id) == found->nodes.end()) {
        found->nodes.push_back(node.id);
      }
      const bool brought = change.op == ChangeOp::Move || change.op == ChangeOp::Restore;
      if (brought && node.kind == wire::NodeKind::Folder &&
          std::ranges::find(found->holding_unlisted, node.id) == found->holding_unlisted.end()) {
        found->holding_unlisted.push_back(node.id);
      }
    }
    if (!page->has_more || page->next_cursor <= cursor) break;
    cursor = page->next_cursor;
  }
  co_return found && !found->nodes.empty();
}

}  // namespace

asio::awaitable<Result<bool>> changed_below_since(EngineShared& shared, Uuid space_id, Uuid folder,
                                                  std::uint64_t known_seq,
                                                  std::uint64_t through_seq) {
  auto walking = walk_changes_below(shared, space_id, folder, known_seq, through_seq, nullptr);
  co_return co_await std::move(walking);
}

asio::awaitable<Result<std::optional<ChangedBelow>>> nodes_changed_below_since(
    EngineShared& shared, Uuid space_id, Uuid folder, std::uint64_t known_seq,
    std::uint64_t through_seq) {
  ChangedBelow found;
  auto walking = walk_changes_below(shared, space_id, folder, known_seq, through_seq, &found);
  auto met = co_await std::move(walking);
  if (!met) co_return std::unexpected(std::move(met.error()));
  if (*met && found.nodes.empty()) co_return std::nullopt;
  co_return found;
}

}  // namespace zimbrel::core::engine
