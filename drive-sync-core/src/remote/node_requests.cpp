/*
 * Builds the JSON bodies and paths for node calls and sends them through request_json. The two
 * calls that change nodes share one pattern: await the typed answer, note the resulting node and
 * its changelog position with the client, then hand the result on unchanged. Reads and failures
 * note nothing.
 */
#include "remote/node_requests.hpp"

#include <fmt/format.h>

#include "remote/request.hpp"
#include "wire/json_members.hpp"

namespace zimbrel::core::remote {

std::string create_node_body(const CreateNodeRequest& request) {
  wire::JsonWriter w;
  w.begin_object();
  wire::write_member(w, "space_id", request.space_id);
  wire::write_member(w, "parent_id", request.parent_id);
  wire::write_member(w, "name", request.name);
  wire::write_member(w, "kind", request.kind);
  wire::write_json_timestamp_field(w, request.modified_at);
  // Tests presence, not value: a size of 0 is still written, as "size":0.
  if (request.size) w.key("size").u64(*request.size);
  if (request.content_hash) wire::write_json_hash_field(w, request.content_hash);
  if (request.manifest) {
    w.key("manifest");
    wire::write_json_manifest_field(w, *request.manifest);
  }
  if (request.base_version_id)
    wire::write_json_opt_uuid_field(w, "base_version_id", request.base_version_id);
  w.end_object();
  return std::move(w).take();
}

std::string move_node_body(const MoveNodeRequest& request) {
  wire::JsonWriter w;
  w.begin_object();
  // A rename to "b" without a new parent gives {"name":"b"}, so the request does not mention the
  // parent at all.
  if (request.name) wire::write_json_opt_str_field(w, "name", request.name);
  if (request.parent_id) wire::write_json_opt_uuid_field(w, "parent_id", request.parent_id);
  w.end_object();
  return std::move(w).take();
}

std::string node_path(const Uuid& node_id) { return fmt::format("/nodes/{}", node_id.to_string()); }

std::string node_restore_path(const Uuid& node_id) {
  return fmt::format("/nodes/{}/restore", node_id.to_string());
}

boost::asio::awaitable<Result<wire::NodeDetail>> get_node_detail(const RemoteClient& client,
                                                                 Uuid node_id) {
  // Not a coroutine itself: it passes on the awaitable of request_json, as there is nothing to do
  // after the answer.
  return request_json<wire::NodeDetail>(client, HttpMethod::Get, node_path(node_id), std::nullopt,
                                        std::nullopt);
}

boost::asio::awaitable<Result<wire::CreateNodeResponse>> create_node(
    const RemoteClient& client, CreateNodeRequest request, std::optional<Uuid> idempotency_key) {
  auto created = co_await request_json<wire::CreateNodeResponse>(
      client, HttpMethod::Post, "/nodes", create_node_body(request), idempotency_key);
  // Noted before co_return, so the caller already finds the commit recorded when it resumes. A
  // failed result holds no node to read, hence the test.
  if (created) note_own_commit(client, created->node, created->changelog_seq);
  co_return created;
}

boost::asio::awaitable<Result<wire::NodeMutationResponse>> mutate_node(
    const RemoteClient& client, HttpMethod method, std::string path,
    std::optional<std::string> body, std::optional<Uuid> idempotency_key) {
  auto mutated = co_await request_json<wire::NodeMutationResponse>(
      client, method, std::move(path), std::move(body), idempotency_key);
  // Applies to whatever method was passed, so a delete is noted like a move or a restore, from the
  // node in the answer.
  if (mutated) note_own_commit(client, mutated->node, mutated->changelog_seq);
  co_return mutated;
}

void note_own_commit(const RemoteClient& client, const wire::Node& node,
                     std::uint64_t changelog_seq) {
  // Filed under the space and id the server answered with, not those of the request.
  client.own_commits().note(node.space_id, node.id, changelog_seq);
}

}  // namespace zimbrel::core::remote
