// Nodes: detail, create, move and rename, delete, restore and purge.
#include <fmt/format.h>

#include <algorithm>

#include "model/model.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Implements the model's tree operations on nodes: validated create, move, rename, delete, restore
// and purge, plus lookups by id or path. The writes that take an actor check access to the space
// first, then validate, then change the tree, and append to the change log last, so a refused
// request leaves the tree as it was. A folder keeps two views of its content: children holds
// deleted nodes too, while live_names maps the names of nodes that are not deleted to their ids.
// Quota usage follows the same split, as files are counted only while they are live.
std::optional<std::string> name_problem(const std::string& name) {
  if (name.empty()) return "name is empty";
  // The limit is in bytes, not characters: 128 two-byte letters make 256 bytes and are refused.
  if (name.size() > 255) return "name is longer than 255 bytes";
  if (name == "." || name == "..") return "name must not be . or ..";
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) {
    return "name must not hold / or NUL";
  }
  if (!valid_utf8(name)) return "name is not UTF-8";
  return std::nullopt;
}

std::string mime_type_of(const std::string& name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".txt", "text/plain"},      {".md", "text/markdown"}, {".json", "application/json"},
      {".pdf", "application/pdf"}, {".png", "image/png"},    {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".html", "text/html"},   {".csv", "text/csv"},
  };
  for (auto [ext, type] : kTypes) {
    // The name must be longer than the extension and the match is case-sensitive: "a.txt" gives
    // text/plain, while ".txt" and "a.TXT" fall through to application/octet-stream.
    if (name.size() > ext.size() && name.ends_with(ext)) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

NodeInfo& Model::insert_node(NodeInfo info) {
  // Copied first because info is moved into the node below, while the id is still needed as the
  // key.
  const std::string id = info.id;
  if (info.parent_id) {
    Node& parent = nodes_.at(*info.parent_id);
    parent.children.push_back(id);
    // A node that arrives already deleted is listed as a child but must not occupy its name.
    if (!info.deleted_at) parent.live_names[info.name] = id;
  }
  Node& node = nodes_[id];
  node.info = std::move(info);
  return node.info;
}

// Walks up the parent links until it meets the ancestor or passes the root, which has no parent. A
// node counts as within itself, which is how move_node also refuses a folder as its own target.
// Both ids must exist, because nodes_.at throws otherwise.
bool Model::is_within(const std::string& node_id, const std::string& ancestor_id) const {
  std::optional<std::string> at = node_id;
  while (at) {
    if (*at == ancestor_id) return true;
    at = nodes_.at(*at).info.parent_id;
  }
  return false;
}

Json Model::existing_node_details(const std::string& node_id) const {
  Json details = Json::object();
  details["existing_node"] = node_json(nodes_.at(node_id).info);
  return details;
}

// Looks up a node for an operation that needs it undeleted. Existence is checked before access, so
// an unknown id answers not found and a node in a space the actor has not joined answers 403.
Outcome<Model::Node*> Model::live_node(const Actor& actor, const std::string& node_id) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such node"));
  if (auto space = space_for(actor, it->second.info.space_id); !space) {
    return std::unexpected(space.error());
  }
  if (it->second.info.deleted_at) return std::unexpected(not_found("the node is deleted"));
  return &it->second;
}

// Unlike live_node, this also answers for deleted nodes. A node without a current version, such as
// a folder, gets null for both the version and the chunk grant.
Outcome<Json> Model::node_detail(const Actor& actor, const std::string& node_id) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such node"));
  if (auto space = space_for(actor, it->second.info.space_id); !space) {
    return std::unexpected(space.error());
  }
  const NodeInfo& info = it->second.info;
  Json j = Json::object();
  j["node"] = node_json(info);
  if (info.current_version_id) {
    j["version"] = version_json(versions_.at(*info.current_version_id));
    j["chunk_grant"] = issue_grant(actor, *info.current_version_id);
  } else {
    j["version"] = nullptr;
    j["chunk_grant"] = nullptr;
  }
  return j;
}

Outcome<WriteAnswer> Model::create_node(const Actor& actor, const CreateRequest& r) {
  auto space_found = writable_space(actor, r.space_id);
  if (!space_found) return std::unexpected(space_found.error());
  Space& space = **space_found;
  const auto parent = nodes_.find(r.parent_id);
  // A parent in another space gets the same answer as a missing one, so the reply does not reveal
  // that the id exists elsewhere.
  if (parent == nodes_.end() || parent->second.info.space_id != r.space_id ||
      parent->second.info.deleted_at) {
    return std::unexpected(not_found("parent folder not found"));
  }
  if (!parent->second.info.folder) return std::unexpected(validation_error("parent is a file"));
  if (auto problem = name_problem(r.name)) return std::unexpected(validation_error(*problem));
  if (r.folder && (r.size || r.manifest || r.content_hash)) {
    return std::unexpected(validation_error("a folder has no size, content hash or manifest"));
  }
  if (!r.folder && (!r.size || !r.content_hash || !r.manifest)) {
    return std::unexpected(validation_error("a file needs size, content_hash and manifest"));
  }
  // Only live names count, so the name of a deleted sibling can be used again. The conflict answer
  // carries the node that holds the name.
  if (const auto taken = parent->second.live_names.find(r.name);
      taken != parent->second.live_names.end()) {
    return std::unexpected(
        ApiError{409, "NAME_TAKEN", "the name is taken", existing_node_details(taken->second)});
  }
  if (!r.folder) {
    // Content is checked before the node is inserted, so a bad manifest or size leaves no empty
    // file behind. The variable holds a success or an error, and the branch runs on the error.
    if (auto bad = check_content(r.name, *r.size, *r.content_hash, *r.manifest, space, 0); !bad) {
      return std::unexpected(bad.error());
    }
  }

  const std::int64_t at = now();
  NodeInfo info;
  info.id = ids_.uuid();
  info.space_id = r.space_id;
  info.parent_id = r.parent_id;
  info.name = r.name;
  info.folder = r.folder;
  info.modified_at = r.modified_at;
  info.created_at = info.updated_at = at;
  info.created_by_device_id = info.updated_by_device_id = actor.device_id;
  Node& node = nodes_.at(insert_node(std::move(info)).id);
  Json version = nullptr;
  if (!r.folder) {
    node.info.mime_type = mime_type_of(r.name);
    version = version_json(add_version(node, actor, *r.size, *r.content_hash, *r.manifest));
    // Usage grows by the file's size here; mark_deleted or erase_subtree takes it off again.
    space.info.quota_used += *r.size;
    auto_snippet(space, node, false);
  }
  Json j = Json::object();
  j["node"] = node_json(node.info);
  j["version"] = std::move(version);
  // Logged after the version is added, because the change entry is built from node.info as it
  // stands at this call.
  j["changelog_seq"] = log_change(space, "create", node.info);
  return WriteAnswer{201, std::move(j), true};
}

Outcome<WriteAnswer> Model::move_node(const Actor& actor, const std::string& node_id,
                                      std::optional<std::string> name,
                                      std::optional<std::string> parent_id) {
  auto found = live_node(actor, node_id);
  if (!found) return std::unexpected(found.error());
  Node& node = **found;
  auto space_found = writable_space(actor, node.info.space_id);
  if (!space_found) return std::unexpected(space_found.error());
  Space& space = **space_found;
  const bool is_root = !node.info.parent_id;
  // A root can never be given a parent, and an actor with a user id cannot rename it either. Only
  // an actor without a user id gets past this check, and then only to rename.
  if (is_root && (parent_id || actor.user_id)) {
    return std::unexpected(ApiError{403, "FORBIDDEN", "a space's root folder cannot be moved"});
  }
  const std::string new_name = name.value_or(node.info.name);
  if (auto problem = name_problem(new_name)) return std::unexpected(validation_error(*problem));
  if (parent_id) {
    const auto target = nodes_.find(*parent_id);
    if (target == nodes_.end() || target->second.info.deleted_at) {
      return std::unexpected(not_found("target folder not found"));
    }
    if (target->second.info.space_id != node.info.space_id) {
      return std::unexpected(validation_error("nodes cannot move between spaces"));
    }
    if (!target->second.info.folder) return std::unexpected(validation_error("target is a file"));
    // Without this check a folder could be hung below its own descendant. The branch would be cut
    // off from the root, and upward walks such as is_within would never end.
    if (is_within(*parent_id, node_id)) {
      return std::unexpected(validation_error("a folder cannot move into itself"));
    }
  }
  const std::optional<std::string> new_parent = parent_id ? parent_id : node.info.parent_id;
  const bool moves = new_parent != node.info.parent_id;
  // Asking for the place and name the node already has succeeds without a log entry or push. The
  // answer carries the current sequence number, and its last field is false because nothing
  // changed.
  if (!moves && new_name == node.info.name) {
    Json j = Json::object();
    j["node"] = node_json(node.info);
    j["changelog_seq"] = space.info.changelog_seq;
    return WriteAnswer{200, std::move(j), false};
  }
  if (new_parent) {
    const Node& target = nodes_.at(*new_parent);
    // The node cannot collide with itself: in the same folder the new name differs from its own,
    // and in another folder it is not listed yet.
    if (const auto taken = target.live_names.find(new_name); taken != target.live_names.end()) {
      return std::unexpected(
          ApiError{409, "NAME_TAKEN", "the name is taken", existing_node_details(taken->second)});
    }
    Node& old_parent = nodes_.at(*node.info.parent_id);
    // Uses the old name, so it has to run before node.info.name is overwritten below.
    old_parent.live_names.erase(node.info.name);
    // A plain rename leaves children alone, since that list holds ids and not names.
    if (moves) {
      std::erase(old_parent.children, node_id);
      nodes_.at(*new_parent).children.push_back(node_id);
    }
    nodes_.at(*new_parent).live_names[new_name] = node_id;
  } else if (space.info.kind == SpaceKind::Team) {
    space.info.name = new_name;  // a team space is named by its root folder
  }
  node.info.parent_id = new_parent;
  node.info.name = new_name;
  node.info.updated_at = now();
  node.info.updated_by_device_id = actor.device_id;
  Json j = Json::object();
  j["node"] = node_json(node.info);
  // One entry covers a whole moved folder: its descendants refer to their parent by id, so their
  // records do not change.
  j["changelog_seq"] = log_change(space, moves ? "move" : "rename", node.info);
  return WriteAnswer{200, std::move(j), true};
}

// Deletes a node and its live descendants, noting in deleted_with which deletion took them. The
// top node gets none and each descendant gets the top's id. If A holds B and B holds C, deleting A
// leaves A without a value and gives both B and C the id of A. The node must have a parent, which
// delete_node ensures by refusing roots.
void Model::mark_deleted(Node& node, std::int64_t at, const std::optional<std::string>& with,
                         Space& space) {
  node.info.deleted_at = at;
  node.deleted_with = with;
  nodes_.at(*node.info.parent_id).live_names.erase(node.info.name);
  if (!node.info.folder) space.info.quota_used -= node.info.size_bytes;
  const std::string& top = with ? *with : node.info.id;
  for (const auto& child_id : node.children) {
    Node& child = nodes_.at(child_id);
    // Nodes deleted earlier keep their own time and marker, and their size is not taken off the
    // quota a second time.
    if (!child.info.deleted_at) mark_deleted(child, at, top, space);
  }
}

// Reverses mark_deleted for one deletion. If file B was deleted alone and its folder A later, B
// has no marker, so restoring A brings back what went with A and leaves B deleted.
void Model::mark_restored(Node& node, Space& space) {
  // Read before the marker is cleared below. A top node has no marker, so its own id is what its
  // descendants carry.
  const std::string top = node.deleted_with.value_or(node.info.id);
  node.info.deleted_at.reset();
  node.deleted_with.reset();
  nodes_.at(*node.info.parent_id).live_names[node.info.name] = node.info.id;
  if (!node.info.folder) space.info.quota_used += node.info.size_bytes;
  for (const auto& child_id : node.children) {
    Node& child = nodes_.at(child_id);
    if (child.info.deleted_at && child.deleted_with == top) mark_restored(child, space);
  }
}

Outcome<WriteAnswer> Model::delete_node(const Actor& actor, const std::string& node_id) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such node"));
  Node& node = it->second;
  auto space_found = writable_space(actor, node.info.space_id);
  if (!space_found) return std::unexpected(space_found.error());
  Space& space = **space_found;
  if (!node.info.parent_id) {
    return std::unexpected(ApiError{403, "FORBIDDEN", "a space's root folder cannot be deleted"});
  }
  Json j = Json::object();
  // Deleting twice is not an error: the second call changes and logs nothing and returns the
  // current sequence number.
  if (node.info.deleted_at) {
    j["node"] = node_json(node.info);
    j["changelog_seq"] = space.info.changelog_seq;
    return WriteAnswer{200, std::move(j), false};
  }
  const std::int64_t at = now();
  mark_deleted(node, at, std::nullopt, space);
  node.info.updated_at = at;
  node.info.updated_by_device_id = actor.device_id;
  if (!node.info.folder) auto_snippet(space, node, true);
  j["node"] = node_json(node.info);
  // A deleted folder is logged as a single change for its top node; the descendants get no entries
  // of their own.
  j["changelog_seq"] = log_change(space, "delete", node.info);
  return WriteAnswer{200, std::move(j), true};
}

Outcome<WriteAnswer> Model::restore_node(const Actor& actor, const std::string& node_id) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such node"));
  auto space_found = writable_space(actor, it->second.info.space_id);
  if (!space_found) return std::unexpected(space_found.error());
  Space& space = **space_found;
  // A node under deleted folders comes back with them, topmost first.
  std::vector<Node*> chain;
  // Collects the node and its deleted ancestors up to the first live one. Roots are refused by
  // delete_node, so the walk stops there at the latest and the parent id can be dereferenced.
  for (Node* at = &it->second; at->info.deleted_at; at = &nodes_.at(*at->info.parent_id)) {
    chain.push_back(at);
  }
  // All names are looked up before anything is restored, so a conflict found here leaves the whole
  // chain deleted.
  for (Node* n : chain) {
    const Node& parent = nodes_.at(*n->info.parent_id);
    if (const auto taken = parent.live_names.find(n->info.name); taken != parent.live_names.end()) {
      return std::unexpected(
          ApiError{409, "NAME_TAKEN", "the name is taken", existing_node_details(taken->second)});
    }
  }
  Json j = Json::object();
  std::uint64_t seq = space.info.changelog_seq;
  const std::int64_t at = now();
  // Runs from the topmost folder down. With C deleted alone in folder A and A deleted later, A is
  // restored and logged first, then C. Had C gone with A, mark_restored would already have revived
  // it and the check below would skip it.
  for (auto n = chain.rbegin(); n != chain.rend(); ++n) {
    if (!(*n)->info.deleted_at) continue;  // came back with a folder above it
    mark_restored(**n, space);
    (*n)->info.updated_at = at;
    (*n)->info.updated_by_device_id = actor.device_id;
    seq = log_change(space, "restore", (*n)->info);
  }
  j["node"] = node_json(it->second.info);
  j["changelog_seq"] = seq;
  // An empty chain means the node was already live, so the answer reports no change.
  return WriteAnswer{200, std::move(j), !chain.empty()};
}

void Model::erase_subtree(const std::string& node_id, Space& space) {
  Node& node = nodes_.at(node_id);
  // Iterates over a copy because each recursive call erases its own id from this node's children.
  for (const auto& child : std::vector<std::string>(node.children)) erase_subtree(child, space);
  // Deleted files left the quota in mark_deleted, so only live ones are subtracted here.
  if (!node.info.folder && !node.info.deleted_at) space.info.quota_used -= node.info.size_bytes;
  for (const auto& version : node.versions) versions_.erase(version);
  if (node.info.parent_id) {
    Node& parent = nodes_.at(*node.info.parent_id);
    std::erase(parent.children, node_id);
    // After a deletion another node may have taken the name, so the entry goes only if it still
    // points to this node.
    if (const auto n = parent.live_names.find(node.info.name);
        n != parent.live_names.end() && n->second == node_id) {
      parent.live_names.erase(n);
    }
  }
  nodes_.erase(node_id);
}

// Removes the node, its descendants and their versions for good, whether or not it was deleted
// before. It takes no actor and so makes no membership check.
Outcome<void> Model::purge_node(const std::string& node_id) {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::unexpected(not_found("no such node"));
  if (!it->second.info.parent_id) return std::unexpected(validation_error("cannot purge a root"));
  Space& space = spaces_.at(it->second.info.space_id);
  // A copy is needed because the node is gone by the time the change is logged. A node purged
  // while live gets a deletion time, so its last record shows it as deleted.
  NodeInfo last = it->second.info;
  if (!last.deleted_at) last.deleted_at = now();
  erase_subtree(node_id, space);
  log_change(space, "purge", last);
  return {};
}

std::optional<NodeInfo> Model::node(const std::string& node_id) const {
  const auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.info;
}

// Resolves a path from the space's root through live names only. Empty parts are skipped, so
// "/a//b/" finds the same node as "a/b", and an empty path gives the root.
std::optional<NodeInfo> Model::find(const std::string& space_id, std::string_view path) const {
  const auto space = spaces_.find(space_id);
  if (space == spaces_.end()) return std::nullopt;
  const Node* at = &nodes_.at(space->second.info.root_node_id);
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string part(path.substr(0, slash));
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (part.empty()) continue;
    const auto child = at->live_names.find(part);
    if (child == at->live_names.end()) return std::nullopt;
    at = &nodes_.at(child->second);
  }
  return at->info;
}

// Lists live children only, in byte order of their names, so "B" comes before "a". An unknown id
// gives an empty list, just as an empty folder does.
std::vector<NodeInfo> Model::children(const std::string& folder_id) const {
  const auto it = nodes_.find(folder_id);
  if (it == nodes_.end()) return {};
  std::vector<NodeInfo> out;
  for (const auto& [name, id] : it->second.live_names) out.push_back(nodes_.at(id).info);
  std::sort(out.begin(), out.end(),
            [](const NodeInfo& a, const NodeInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace zimbrel::testing::drive_server
