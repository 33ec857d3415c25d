// Spaces, their members, access checks, the change log and the pushes that follow changes.
#include <fmt/format.h>

#include <algorithm>

#include "model/model.hpp"

namespace zimbrel::testing::drive_server {

// Manages spaces, their quota limits and members, decides who may read or write them, and records
// changes. Access checks build on each other: writable_space calls space_for, which treats an
// actor without a user id as allowed everywhere. Tree writes end in log_change, which numbers the
// change, stores it in the space and queues a push to the members' devices. Membership changes are
// pushed to the affected user alone and do not enter the change log.
Outcome<SpaceInfo> Model::add_space(SpaceKind kind, const std::string& name,
                                    std::optional<std::uint64_t> quota_limit,
                                    std::optional<std::string> owner_user_id) {
  const std::int64_t at = now();
  Space space;
  space.info.id = ids_.uuid();
  space.info.kind = kind;
  space.info.name = name;
  space.info.quota_limit = quota_limit;
  space.info.owner_user_id = std::move(owner_user_id);
  space.info.created_at = at;
  space.info.updated_at = at;

  NodeInfo root;
  root.id = ids_.uuid();
  root.space_id = space.info.id;
  root.name = name;
  root.folder = true;
  root.modified_at = root.created_at = root.updated_at = at;
  space.info.root_node_id = root.id;
  // The root has no parent, so it can be inserted before its space is in spaces_. It is not logged
  // as a change.
  insert_node(std::move(root));

  const std::string id = space.info.id;
  // Records creation order, which spaces() and spaces_json follow when listing.
  space_order_.push_back(id);
  return spaces_.emplace(id, std::move(space)).first->second.info;
}

Outcome<void> Model::set_member(const std::string& space_id, const std::string& user_id,
                                Permission permission) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  if (!users_.contains(user_id)) return std::unexpected(not_found("no such user"));
  // emplace leaves an existing entry untouched, so the old permission can still be compared on the
  // next line. Setting the same permission again returns without a push.
  auto [member, added] = it->second.members.emplace(user_id, permission);
  if (!added && member->second == permission) return {};
  member->second = permission;
  Json message = Json::object();
  message["type"] = added ? "space_added" : "membership_changed";
  message["space_id"] = space_id;
  if (!added) message["permission"] = permission_text(permission);
  push_text(user_devices(user_id), std::move(message));
  return {};
}

Outcome<void> Model::remove_member(const std::string& space_id, const std::string& user_id) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  // Removing someone who is not a member is an error, not a silent success, and sends no push.
  if (it->second.members.erase(user_id) == 0) return std::unexpected(not_found("not a member"));
  Json message = Json::object();
  message["type"] = "space_removed";
  message["space_id"] = space_id;
  // Devices are looked up by user and not by membership, so the removed user still gets this
  // message although the member entry is already gone.
  push_text(user_devices(user_id), std::move(message));
  return {};
}

// Replaces the limit only. Usage is neither changed nor compared, so a limit below the current
// usage is accepted, and no limit is stored as an empty value.
Outcome<void> Model::set_quota(const std::string& space_id, std::optional<std::uint64_t> limit) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  it->second.info.quota_limit = limit;
  return {};
}

Outcome<void> Model::require_snapshot(const std::string& space_id) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  // Moves the horizon up to the latest change. The stored changes stay, and changes() still
  // returns them.
  it->second.snapshot_horizon = it->second.info.changelog_seq;
  return {};
}

Outcome<void> Model::reset_snippets(const std::string& space_id) {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  // Moves the snippet horizon to the current snippet sequence number, without removing anything
  // here.
  it->second.snippet_horizon = it->second.snippet_seq;
  return {};
}

std::optional<SpaceInfo> Model::space(const std::string& space_id) const {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::nullopt;
  return it->second.info;
}

std::vector<SpaceInfo> Model::spaces() const {
  std::vector<SpaceInfo> out;
  for (const auto& id : space_order_) out.push_back(spaces_.at(id).info);
  return out;
}

// Lists only the spaces the user belongs to, each with that user's own permission. A missing quota
// limit or owner is written as null, so the keys are present in each entry.
Json Model::spaces_json(const std::string& user_id) const {
  Json out = Json::array();
  for (const auto& id : space_order_) {
    const Space& space = spaces_.at(id);
    const auto member = space.members.find(user_id);
    if (member == space.members.end()) continue;
    const SpaceInfo& s = space.info;
    Json quota = Json::object();
    quota["limit"] = s.quota_limit ? Json(*s.quota_limit) : Json(nullptr);
    quota["used"] = s.quota_used;
    Json j = Json::object();
    j["id"] = s.id;
    j["org_id"] = org_id_;
    j["kind"] = space_kind_text(s.kind);
    j["name"] = s.name;
    j["permission"] = permission_text(member->second);
    j["root_node_id"] = s.root_node_id;
    j["changelog_seq"] = s.changelog_seq;
    j["quota"] = std::move(quota);
    j["owner_user_id"] = s.owner_user_id ? Json(*s.owner_user_id) : Json(nullptr);
    j["archived_at"] = nullptr;
    j["created_at"] = format_timestamp(s.created_at);
    j["updated_at"] = format_timestamp(s.updated_at);
    out.push_back(std::move(j));
  }
  return out;
}

Outcome<const Model::Space*> Model::space_for(const Actor& actor,
                                              const std::string& space_id) const {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return std::unexpected(not_found("no such space"));
  // The member check applies only when the actor has a user id. An unknown space is reported
  // before this point as not found.
  if (actor.user_id && !it->second.members.contains(*actor.user_id)) {
    return std::unexpected(ApiError{403, "FORBIDDEN", "not a member of this space"});
  }
  return &it->second;
}

Outcome<Model::Space*> Model::space_for(const Actor& actor, const std::string& space_id) {
  // as_const selects the const overload, which holds the check; without it this function would
  // call itself forever. Casting const away below is valid because this overload runs on a
  // non-const model.
  auto found = std::as_const(*this).space_for(actor, space_id);
  if (!found) return std::unexpected(found.error());
  return const_cast<Space*>(*found);
}

Outcome<Model::Space*> Model::writable_space(const Actor& actor, const std::string& space_id) {
  auto space = space_for(actor, space_id);
  if (!space) return space;
  // at cannot throw here, because space_for has just confirmed that this user is a member.
  if (actor.user_id && (*space)->members.at(*actor.user_id) != Permission::Write) {
    return std::unexpected(ApiError{403, "READ_ONLY_SPACE", "this space is read-only for you"});
  }
  return space;
}

// Callers finish changing the node first, because the entry is made from the node as passed. The
// number is raised before use, so a space at 7 logs its next change as 8 and changelog_seq always
// equals the newest entry.
std::uint64_t Model::log_change(Space& space, const std::string& op, const NodeInfo& node) {
  const std::uint64_t seq = ++space.info.changelog_seq;
  space.info.updated_at = now();
  space.changes.push_back({seq, op, node});
  Json message = Json::object();
  message["type"] = "space_changed";
  message["space_id"] = space.info.id;
  message["seq"] = seq;
  // The push carries only the space and sequence number, not the node. It goes to all members'
  // devices that are not revoked, including the one that made the change.
  push_text(member_devices(space), std::move(message));
  return seq;
}

std::vector<std::string> Model::user_devices(const std::string& user_id) const {
  std::vector<std::string> out;
  for (const auto& [id, device] : devices_) {
    if (device.info.user_id == user_id && !device.info.revoked) out.push_back(id);
  }
  return out;
}

std::vector<std::string> Model::member_devices(const Space& space) const {
  std::vector<std::string> out;
  for (const auto& [id, device] : devices_) {
    if (!device.info.revoked && space.members.contains(device.info.user_id)) out.push_back(id);
  }
  return out;
}

void Model::push_text(std::vector<std::string> devices, Json message) {
  // With no device to reach, nothing is queued.
  if (devices.empty()) return;
  pushes_.push_back({std::move(devices), message.dump(), std::nullopt});
}

// Returns changes strictly newer than the given number: with entries 1 to 5, after = 3 gives 4 and
// 5. An unknown space gives an empty list, the same as a space with nothing new.
std::vector<ChangeInfo> Model::changes(const std::string& space_id, std::uint64_t after) const {
  const auto it = spaces_.find(space_id);
  if (it == spaces_.end()) return {};
  std::vector<ChangeInfo> out;
  for (const auto& change : it->second.changes) {
    if (change.seq > after) out.push_back(change);
  }
  return out;
}

}  // namespace zimbrel::testing::drive_server
