// What an endpoint handler gets and gives: the request with its parsed path and query and
// the caller, and an answer that the network layer sends (and may damage).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/model.hpp"
#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Chunk bytes are shared with the model instead of copied; sent after `body` (which is then
  // empty).
  std::shared_ptr<const std::string> shared_body;
  std::size_t shared_offset = 0;
  bool changed = false;  // the model changed: an idempotency key may replay it

  std::size_t body_size() const {
    return shared_body ? shared_body->size() - shared_offset : body.size();
  }
};

struct HttpCall {
  const RecordedRequest& request;
  std::vector<std::string> segments;  // path segments after "/api/v1"
  std::map<std::string, std::string> query;
  Actor actor;
  bool ignore_range = false;  // answer a Range with the whole chunk (a fault)
  // A chunk upload's body made ready outside the lock; none: the handler makes it.
  const ChunkBody* chunk = nullptr;
};

HttpResponse json_response(int status, const Json& body, bool changed = false);
HttpResponse error_response(const ApiError& error);
HttpResponse answer(Outcome<WriteAnswer> outcome);
HttpResponse answer(Outcome<Json> outcome);

// Endpoint handlers, one per route.
namespace endpoints {
HttpResponse login(Model& model, const HttpCall& call);
HttpResponse device_start(Model& model, const HttpCall& call);
HttpResponse device_poll(Model& model, const HttpCall& call);
HttpResponse unlink(Model& model, const HttpCall& call);
HttpResponse spaces(Model& model, const HttpCall& call);
HttpResponse changes(Model& model, const HttpCall& call);
HttpResponse tree(Model& model, const HttpCall& call);
HttpResponse get_node(Model& model, const HttpCall& call);
HttpResponse create_node(Model& model, const HttpCall& call);
HttpResponse move_node(Model& model, const HttpCall& call);
HttpResponse delete_node(Model& model, const HttpCall& call);
HttpResponse restore_node(Model& model, const HttpCall& call);
HttpResponse commit(Model& model, const HttpCall& call);
HttpResponse check_chunks(Model& model, const HttpCall& call);
HttpResponse put_chunk(Model& model, const HttpCall& call);
HttpResponse get_chunk(Model& model, const HttpCall& call);
HttpResponse search(Model& model, const HttpCall& call);
HttpResponse index_snippets(Model& model, const HttpCall& call);
}  // namespace endpoints

// Shared request checks; each returns the error answer, or none when the request is fine.
std::optional<HttpResponse> expect_query(const HttpCall& call,
                                         std::initializer_list<std::string_view> required,
                                         std::initializer_list<std::string_view> optional = {});
std::optional<HttpResponse> expect_no_body(const HttpCall& call);
// The body as one strict JSON object with Content-Type application/json.
std::optional<HttpResponse> json_body(const HttpCall& call, nlohmann::json& out);

}  // namespace zimbrel::testing::drive_server
