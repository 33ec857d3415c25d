// Node detail, create, move, delete and restore.
#include "api/http_call.hpp"
#include "wire/strict_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server::endpoints {
namespace {

// Checks the form of the id only; whether such a node exists is for the model to say. The
// bounds-checked at(1) here is also what lets the handlers below use segments[1] directly.
std::optional<HttpResponse> node_id_of(const HttpCall& call) {
  if (!is_uuid_text(call.segments.at(1))) {
    return error_response(validation_error("node id must be a lower-case UUID"));
  }
  return std::nullopt;
}

}  // namespace

HttpResponse get_node(Model& model, const HttpCall& call) {
  if (auto bad = node_id_of(call)) return *bad;
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  return answer(model.node_detail(call.actor, call.segments[1]));
}

// Has no node id in its path: the place of the new node comes from space_id and parent_id in the
// body.
HttpResponse create_node(Model& model, const HttpCall& call) {
  if (auto bad = expect_query(call, {})) return *bad;
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  CreateRequest request;
  request.space_id = r.uuid("space_id");
  request.parent_id = r.uuid("parent_id");
  request.name = r.string("name");
  const std::string kind = r.string("kind");
  request.modified_at = r.timestamp("modified_at");
  // These three are read for both kinds, and nothing here ties them to files. The model gets
  // whatever was given along with the folder flag.
  request.size = r.opt_u64("size");
  request.content_hash = r.opt_hash("content_hash");
  request.manifest = r.opt_manifest("manifest");
  r.opt_uuid("base_version_id");  // allowed; a create has no base to check
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  // Checked after finish(), so a problem with the members themselves is reported before a wrong
  // kind. Past this point kind is one of two words, so the comparison below settles the folder
  // flag.
  if (kind != "file" && kind != "folder") {
    return error_response(validation_error("kind must be \"file\" or \"folder\""));
  }
  request.folder = kind == "folder";
  return answer(model.create_node(call.actor, request));
}

// Serves renaming and moving alike: name and parent_id are each optional and go on as none when
// absent. A request with neither is not refused here but passed to the model.
HttpResponse move_node(Model& model, const HttpCall& call) {
  if (auto bad = node_id_of(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  auto name = r.opt_string("name");
  auto parent = r.opt_uuid("parent_id");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  return answer(model.move_node(call.actor, call.segments[1], std::move(name), std::move(parent)));
}

// The node is named by the path alone, so a body or any query parameter is an error.
HttpResponse delete_node(Model& model, const HttpCall& call) {
  if (auto bad = node_id_of(call)) return *bad;
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  return answer(model.delete_node(call.actor, call.segments[1]));
}

// Takes the same form of request as delete_node; the model's outcome supplies the status and body.
HttpResponse restore_node(Model& model, const HttpCall& call) {
  if (auto bad = node_id_of(call)) return *bad;
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  return answer(model.restore_node(call.actor, call.segments[1]));
}

}  // namespace zimbrel::testing::drive_server::endpoints
