#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/client.hpp"
#include "remote/http_request.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/node_records.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::remote {

// The body of POST /nodes. Absent optional members are left out of the body, never null; an
// empty manifest is present and written as [].
struct CreateNodeRequest {
  Uuid space_id;
  Uuid parent_id;
  std::string name;  // valid UTF-8
  wire::NodeKind kind = wire::NodeKind::Folder;
  Micros modified_at = 0;
  std::optional<std::uint64_t> size;
  std::optional<wire::ContentHash> content_hash;
  std::optional<std::vector<wire::ChunkManifestEntry>> manifest;
  std::optional<Uuid> base_version_id;
};

// The body of PATCH /nodes/{id}: only what changes; {} when neither is given.
struct MoveNodeRequest {
  std::optional<std::string> name;  // valid UTF-8
  std::optional<Uuid> parent_id;
};

// The compact JSON bodies, members in the order the server's API lists them.
std::string create_node_body(const CreateNodeRequest& request);
std::string move_node_body(const MoveNodeRequest& request);

// "/nodes/{}" and "/nodes/{}/restore" with the id's hyphenated lower-case text.
std::string node_path(const Uuid& node_id);
std::string node_restore_path(const Uuid& node_id);

// All on the api_gate with the retries of the request pipeline; every failure is returned as
// the pipeline gives it. The client must outlive the call.

// GET /nodes/{id}, without body or idempotency key.
boost::asio::awaitable<Result<wire::NodeDetail>> get_node_detail(const RemoteClient& client,
                                                                 Uuid node_id);

// POST /nodes; every attempt sends the same body and key.
boost::asio::awaitable<Result<wire::CreateNodeResponse>> create_node(
    const RemoteClient& client, CreateNodeRequest request, std::optional<Uuid> idempotency_key);

// A move (PATCH node_path with move_node_body), a delete (DELETE node_path, no body) or a
// restore (POST node_restore_path, no body). With a body the request carries Content-Type
// "application/json"; without one neither.
boost::asio::awaitable<Result<wire::NodeMutationResponse>> mutate_node(
    const RemoteClient& client, HttpMethod method, std::string path,
    std::optional<std::string> body, std::optional<Uuid> idempotency_key);

// Notes in the client's OwnCommits where a node this client changed now stands; create_node,
// mutate_node and commit_version call it on every success.
void note_own_commit(const RemoteClient& client, const wire::Node& node,
                     std::uint64_t changelog_seq);

}  // namespace zimbrel::core::remote
