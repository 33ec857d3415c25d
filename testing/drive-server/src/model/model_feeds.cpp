// Paged reads: the change feed, tree snapshots, index snippets and search.
#include <fmt/format.h>

#include <algorithm>
#include <deque>

#include "model/model.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Answers the paged reads of a space and the search over nodes. The three page methods first pass
// space_for, then refuse a limit of 0 and cap larger ones by caps_. Changes and snippets are read
// from growing logs by sequence number, while tree pages come from a frozen copy in snapshots_, so
// edits between pages do not shift them. A client reads the tree to its end and then continues
// with changes_page from the changelog_seq the tree reported.
constexpr std::size_t kKeptSnapshots = 16;

ApiError snapshot_required(std::string message) {
  return {410, "SNAPSHOT_REQUIRED", std::move(message)};
}

std::string fold_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Counts the bytes that do not have the form 10xxxxxx, since those only continue a UTF-8
// character: "é" is two bytes and counts as 1. The number means characters only for valid UTF-8,
// so search tests that as well.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

Outcome<Json> Model::changes_page(const Actor& actor, const std::string& space_id,
                                  std::uint64_t cursor, std::uint64_t limit) const {
  auto found = space_for(actor, space_id);
  if (!found) return std::unexpected(found.error());
  const Space& space = **found;
  if (limit == 0) return std::unexpected(validation_error("limit must be at least 1"));
  Json j = Json::object();
  // The log before the horizon is gone, and a cursor beyond the end is not from this log.
  if (cursor < space.snapshot_horizon || cursor > space.info.changelog_seq) {
    j["changes"] = Json::array();
    // An unusable cursor is answered with a flag, not an error, together with the log's present
    // end as the next cursor.
    j["next_cursor"] = space.info.changelog_seq;
    j["has_more"] = false;
    j["snapshot_required"] = true;
    return j;
  }
  const std::size_t page = std::min<std::uint64_t>(limit, caps_.changes);
  // Finds the first change after the cursor by binary search, which needs the log in ascending
  // seq. With 4, 5 and 6 in the log, cursor 5 starts at 6.
  const auto first =
      std::upper_bound(space.changes.begin(), space.changes.end(), cursor,
                       [](std::uint64_t c, const ChangeInfo& change) { return c < change.seq; });
  Json changes = Json::array();
  // Starting from the cursor means an empty page hands the same position back, so the client can
  // poll again with it.
  std::uint64_t next = cursor;
  auto it = first;
  for (; it != space.changes.end() && changes.size() < page; ++it) {
    Json change = Json::object();
    change["seq"] = it->seq;
    change["op"] = it->op;
    change["node"] = node_json(it->node);
    changes.push_back(std::move(change));
    next = it->seq;
  }
  j["changes"] = std::move(changes);
  j["next_cursor"] = next;
  j["has_more"] = it != space.changes.end();
  j["snapshot_required"] = false;
  return j;
}

// Without a token a new snapshot is taken and its first page returned; with one, the page is cut
// from the snapshot the token names. Taking a snapshot changes the model, which is why this read
// is not const.
Outcome<Json> Model::tree_page(const Actor& actor, const std::string& space_id,
                               const std::optional<std::string>& page_token, std::uint64_t limit) {
  auto found = space_for(actor, space_id);
  if (!found) return std::unexpected(found.error());
  const Space& space = **found;
  if (limit == 0) return std::unexpected(validation_error("limit must be at least 1"));
  std::uint64_t snapshot_id = 0;
  std::uint64_t offset = 0;
  if (!page_token) {
    // Parents before their children, so a client can place every node as it comes.
    TreeSnapshot snapshot{space_id, space.info.changelog_seq, {}};
    std::deque<std::string> queue{space.info.root_node_id};
    while (!queue.empty()) {
      const Node& node = nodes_.at(queue.front());
      queue.pop_front();
      // The node's data is copied, so later renames or deletions do not show in the remaining
      // pages.
      snapshot.nodes.push_back(node.info);
      for (const NodeInfo& child : children(node.info.id)) queue.push_back(child.id);
    }
    snapshot_id = next_snapshot_++;
    snapshots_.emplace(snapshot_id, std::move(snapshot));
    // At most 16 snapshots are held, so a seventeenth pushes one out. A client still paging
    // through that one gets 410 and has to start again.
    if (snapshots_.size() > kKeptSnapshots) snapshots_.erase(snapshots_.begin());
  } else {
    const std::string_view token = *page_token;
    const auto colon = token.find(':');
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> at;
    // A token is 's', the snapshot id, ':' and an offset. In "s7:200" the colon is at index 2, so
    // one character is read as id 7, and the rest gives offset 200.
    if (token.starts_with('s') && colon != std::string_view::npos) {
      id = parse_u64(token.substr(1, colon - 1));
      at = parse_u64(token.substr(colon + 1));
    }
    if (!id || !at) return std::unexpected(validation_error("malformed page_token"));
    const auto snapshot = snapshots_.find(*id);
    if (snapshot == snapshots_.end()) {
      return std::unexpected(snapshot_required("the snapshot has expired; start again"));
    }
    // space_for approved only the space in the request, so a snapshot of a different one must not
    // be served.
    if (snapshot->second.space_id != space_id) {
      return std::unexpected(validation_error("page_token belongs to another space"));
    }
    snapshot_id = *id;
    offset = *at;
  }
  const TreeSnapshot& snapshot = snapshots_.at(snapshot_id);
  const std::size_t page = std::min<std::uint64_t>(limit, caps_.tree);
  // The offset comes from the client, so it is limited to the node count; one past the end gives
  // an empty page and no further token.
  const std::size_t begin = std::min<std::size_t>(offset, snapshot.nodes.size());
  const std::size_t end = std::min(begin + page, snapshot.nodes.size());
  Json nodes = Json::array();
  for (std::size_t i = begin; i < end; ++i) nodes.push_back(node_json(snapshot.nodes[i]));
  Json j = Json::object();
  j["nodes"] = std::move(nodes);
  // With 250 nodes and pages of 100, snapshot 7 yields "s7:100", then "s7:200", then null.
  j["next_page_token"] =
      end < snapshot.nodes.size() ? Json(fmt::format("s{}:{}", snapshot_id, end)) : Json(nullptr);
  // The position when the snapshot was taken, not the present one, so changes made during paging
  // are still found in the change feed.
  j["changelog_seq"] = snapshot.seq;
  return j;
}

Outcome<Json> Model::snippets_page(const Actor& actor, const std::string& space_id,
                                   std::uint64_t since, std::uint64_t limit) const {
  auto found = space_for(actor, space_id);
  if (!found) return std::unexpected(found.error());
  const Space& space = **found;
  if (limit == 0) return std::unexpected(validation_error("limit must be at least 1"));
  // After a reset only 0, the client's fresh start, and positions from the reset on are valid.
  if ((since != 0 && since < space.snippet_horizon) || since > space.snippet_seq) {
    return std::unexpected(snapshot_required("read the index snippets again from 0"));
  }
  const std::size_t page = std::min<std::uint64_t>(limit, caps_.snippets);
  Json snippets = Json::array();
  std::uint64_t next = since;
  bool more = false;
  // since is used as the number of entries to skip: 3 starts at index 3, the entry with seq 4.
  // This holds because append_snippet numbers entries without gaps, and the check above keeps
  // since within the log.
  for (auto it = space.snippets.begin() + static_cast<std::ptrdiff_t>(since);
       it != space.snippets.end(); ++it) {
    const IndexSnippetInfo& s = *it;
    // Looks one entry past a full page, so a page that ends exactly at the end of the log reports
    // no more.
    if (snippets.size() == page) {
      more = true;
      break;
    }
    Json j = Json::object();
    j["node_id"] = s.node_id;
    j["seq"] = s.seq;
    j["summary"] = s.summary;
    j["deleted"] = s.deleted;
    snippets.push_back(std::move(j));
    next = s.seq;
  }
  Json j = Json::object();
  j["snippets"] = std::move(snippets);
  j["next_since"] = next;
  j["has_more"] = more;
  return j;
}

// Scans every node and keeps those whose name or latest summary contains the query, ignoring ASCII
// case. Naming a space the actor cannot use is an error, whereas without a space, nodes in spaces
// the user does not belong to are passed over.
Outcome<Json> Model::search(const Actor& actor, const std::string& query,
                            const std::optional<std::string>& space_id, std::uint64_t limit) const {
  const std::size_t length = scalar_count(query);
  if (length == 0 || length > 200 || !valid_utf8(query)) {
    return std::unexpected(validation_error("q must be 1 to 200 characters"));
  }
  if (space_id) {
    if (auto found = space_for(actor, *space_id); !found) return std::unexpected(found.error());
  }
  struct Hit {
    double score;
    // Points into nodes_, which does not change during this const method, so no node is copied
    // before the final page.
    const Node* node;
    std::optional<std::string> snippet;
  };
  const std::string needle = fold_ascii(query);
  std::vector<Hit> hits;
  for (const auto& [id, node] : nodes_) {
    const NodeInfo& n = node.info;
    // A space's root has no parent and is left out, as are deleted nodes.
    if (!n.parent_id || n.deleted_at || (space_id && n.space_id != *space_id)) continue;
    const Space& space = spaces_.at(n.space_id);
    // An actor without a user id is not held to membership and searches all spaces.
    if (actor.user_id && !space.members.contains(*actor.user_id)) continue;
    std::optional<std::string> summary;
    if (const auto latest = space.latest_snippet.find(id); latest != space.latest_snippet.end()) {
      const IndexSnippetInfo& s = space.snippets[latest->second];
      // A snippet marked deleted neither matches nor appears in the result.
      if (!s.deleted) summary = s.summary;
    }
    // A name match scores 2.0 and a summary match 1.0. The else keeps a node that matches both
    // ways to a single, higher hit.
    if (fold_ascii(n.name).find(needle) != std::string::npos) {
      hits.push_back({2.0, &node, summary});
    } else if (summary && fold_ascii(*summary).find(needle) != std::string::npos) {
      hits.push_back({1.0, &node, summary});
    }
  }
  // Equal scores are ordered by name and then by id, so the same hits survive the cut below
  // whatever order nodes_ is walked in.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::tie(a.node->info.name, a.node->info.id) <
           std::tie(b.node->info.name, b.node->info.id);
  });
  Json out = Json::array();
  // A limit of 0 is not refused here; it simply yields an empty list.
  const std::size_t page = std::min<std::uint64_t>(limit, caps_.search);
  for (const Hit& hit : hits) {
    if (out.size() == page) break;
    Json j = Json::object();
    j["node"] = node_json(hit.node->info);
    j["score"] = hit.score;
    j["snippet"] = hit.snippet ? Json(*hit.snippet) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// Only the space is checked. The node id is stored as given, so a snippet can name a node that
// does not exist.
Outcome<void> Model::add_snippet(const std::string& space_id, const std::string& node_id,
                                 const std::string& summary, bool deleted) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  append_snippet(it->second, node_id, summary, deleted);
  return {};
}

// An unknown space gives an empty list, the same as a space without snippets.
std::vector<IndexSnippetInfo> Model::snippets(const std::string& space_id) const {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return {};
  return it->second.snippets;
}

}  // namespace zimbrel::testing::drive_server
