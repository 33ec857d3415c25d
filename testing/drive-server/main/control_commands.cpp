/*
 * Each request line is parsed, dispatched on its op member to calls on the drive server, and
 * answered with one JSON text. The helpers read and check the request's members and report a bad
 * one by throwing BadRequest. The command runner catches that, like any other standard exception,
 * and turns it into an answer with ok false, so a bad line does not end the caller's loop. Nothing
 * about a request is kept here between lines; lasting effects live in the server, and the list of
 * users is only searched.
 */
#include "control_commands.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>

namespace zimbrel::testing::drive_server {
namespace {

using Json = nlohmann::ordered_json;

// A malformed request: its answer names what is wrong.
struct BadRequest : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Absent and wrongly typed members give the same error. An empty string passes, so callers that
// need more than a text check it themselves.
std::string text_member(const Json& request, const char* name) {
  const auto it = request.find(name);
  if (it == request.end() || !it->is_string()) {
    throw BadRequest(std::string("missing text member ") + name);
  }
  return it->get<std::string>();
}

// The fallback covers only an absent member; one that is present with the wrong type is refused
// even when a fallback exists. Passing {} gives an empty optional, which makes the member
// required.
long long number_member(const Json& request, const char* name, std::optional<long long> fallback) {
  const auto it = request.find(name);
  if (it == request.end()) {
    if (fallback) return *fallback;
    throw BadRequest(std::string("missing number member ") + name);
  }
  // The test is on how the number was parsed, not on its value: 3 is taken, while 3.0 is a
  // floating-point number to the JSON library and is refused.
  if (!it->is_number_integer()) throw BadRequest(std::string(name) + " is not a whole number");
  return it->get<long long>();
}

// A value outside the three enumerators falls past the switch and reads as unknown.
const char* kind_text(SpaceKind kind) {
  switch (kind) {
    case SpaceKind::Personal:
      return "personal";
    case SpaceKind::Team:
      return "team";
    case SpaceKind::Shared:
      return "shared";
  }
  return "unknown";
}

// Walks depth first and adds a folder before going into it, so a parent precedes its descendants
// in the flat list. The prefix is the folder's own path, empty at the root: a folder docs holding
// a.txt gives "docs" and then "docs/a.txt", with no leading slash. The root itself is not listed.
void add_tree(const DriveServer& server, const std::string& folder_id, const std::string& prefix,
              Json& nodes) {
  for (const NodeInfo& child : server.children(folder_id)) {
    const std::string path = prefix.empty() ? child.name : prefix + "/" + child.name;
    nodes.push_back({{"path", path},
                     {"folder", child.folder},
                     {"hash", child.content_hash.value_or("")},
                     {"size", child.size_bytes}});
    if (child.folder) add_tree(server, child.id, path, nodes);
  }
}

// Builds the fault completely before returning it and throws on the first bad member, so the
// caller registers no rule for a malformed request.
Fault fault_of(const Json& request) {
  const std::string kind = text_member(request, "kind");
  const auto retry_after = request.find("retry_after");
  Fault fault;
  if (kind == "error") {
    fault = Fault::error(static_cast<int>(number_member(request, "status", {})),
                         text_member(request, "code"));
  } else if (kind == "bare") {
    fault = Fault::bare(static_cast<int>(number_member(request, "status", {})));
  } else if (kind == "drop") {
    const std::string where = text_member(request, "where");
    if (where == "before") {
      fault = Fault::dropped(Drop::BeforeAnswer);
    } else if (where == "head") {
      fault = Fault::dropped(Drop::AfterHead);
    } else if (where == "mid") {
      fault = Fault::dropped(Drop::MidBody);
    } else {
      throw BadRequest("where must be before, head or mid");
    }
  } else if (kind == "cut") {
    // Only the byte count changes here; the other fields keep the defaults of a new Fault.
    fault.cut_after = static_cast<std::size_t>(number_member(request, "bytes", {}));
  } else if (kind == "hold") {
    fault = Fault::held();
  } else {
    throw BadRequest("unknown fault kind " + kind);
  }
  // Applied after the kind is chosen, because most branches assign the whole fault and would
  // overwrite a value set earlier. It must be a JSON string: "5" is accepted, the number 5 is
  // refused.
  if (retry_after != request.end()) {
    if (!retry_after->is_string()) throw BadRequest("retry_after is not text");
    fault.retry_after = retry_after->get<std::string>();
  }
  return fault;
}

}  // namespace

std::string ControlCommands::run(std::string_view line) {
  Json answer;
  try {
    const Json request = Json::parse(line);
    if (!request.is_object()) throw BadRequest("a request is a JSON object");
    const std::string op = text_member(request, "op");
    // Set before the op runs, and the ordered JSON type keeps insertion order, so ok comes first
    // in the answer. It does not promise success yet: a later throw replaces the whole answer.
    answer["ok"] = true;
    if (op == "user") {
      const std::string email = text_member(request, "email");
      const auto it = std::find_if(users_.begin(), users_.end(),
                                   [&](const UserInfo& u) { return u.email == email; });
      if (it == users_.end()) throw BadRequest("no user " + email);
      answer["user_id"] = it->id;
      answer["personal_space_id"] = it->personal_space_id;
    } else if (op == "add_space") {
      answer["space_id"] = server_.add_space(SpaceKind::Team, text_member(request, "name")).id;
    } else if (op == "member") {
      const std::string email = text_member(request, "email");
      const auto it = std::find_if(users_.begin(), users_.end(),
                                   [&](const UserInfo& u) { return u.email == email; });
      if (it == users_.end()) throw BadRequest("no user " + email);
      const std::string space = text_member(request, "space_id");
      // Every member is read before the server is touched, so a missing or misspelt one leaves the
      // membership as it was.
      const std::string access = text_member(request, "access");
      if (access == "write") {
        server_.set_member(space, it->id, Permission::Write);
      } else if (access == "read") {
        server_.set_member(space, it->id, Permission::Read);
      } else if (access == "none") {
        server_.remove_member(space, it->id);
      } else {
        throw BadRequest("access must be write, read or none");
      }
    } else if (op == "spaces") {
      Json spaces = Json::array();
      for (const SpaceInfo& s : server_.spaces()) {
        spaces.push_back({{"id", s.id}, {"name", s.name}, {"kind", kind_text(s.kind)}});
      }
      answer["spaces"] = std::move(spaces);
    } else if (op == "tree") {
      const auto space = server_.space(text_member(request, "space_id"));
      if (!space) throw BadRequest("no such space");
      Json nodes = Json::array();
      // Starts below the root node with an empty prefix, so the paths are relative to the space.
      add_tree(server_, space->root_node_id, "", nodes);
      answer["nodes"] = std::move(nodes);
    } else if (op == "fault") {
      FaultRule rule;
      // An absent method or path becomes empty text in the rule, but one that is present and not
      // text is an error.
      rule.method = request.contains("method") ? text_member(request, "method") : "";
      rule.path = request.contains("path") ? text_member(request, "path") : "";
      rule.times = static_cast<int>(number_member(request, "times", kAlways));
      // Read before the rule is added, so a throw here leaves the server's rules unchanged.
      rule.fault = fault_of(request);
      answer["rule"] = server_.add_fault(std::move(rule));
    } else if (op == "remove_fault") {
      server_.remove_fault(static_cast<int>(number_member(request, "rule", {})));
    } else if (op == "clear_faults") {
      server_.clear_faults();
    } else if (op == "delete") {
      const std::string space = text_member(request, "space_id");
      const auto node = server_.find(space, text_member(request, "path"));
      // A node without a parent is a space's root, which this op refuses to delete.
      if (!node || !node->parent_id) throw BadRequest("no such node below the space's root");
      server_.delete_node(node->id);
    } else if (op == "revoke_device") {
      const std::string name = text_member(request, "name");
      int revoked = 0;
      for (const DeviceInfo& device : server_.devices()) {
        // Already revoked devices are skipped, so repeating the request counts 0 and still answers
        // ok.
        if (device.name != name || device.revoked) continue;
        server_.revoke_device(device.id);
        ++revoked;
      }
      answer["revoked"] = revoked;
    } else if (op == "release") {
      answer["held"] = server_.release_fault(static_cast<int>(number_member(request, "rule", {})));
    } else {
      throw BadRequest("unknown op " + op);
    }
  } catch (const std::exception& e) {
    // Replaces everything gathered so far, so members set before the throw do not leak into the
    // failure answer.
    answer = Json{{"ok", false}, {"error", e.what()}};
  }
  // Names come from clients: never let a stray byte end the server.
  return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace zimbrel::testing::drive_server
