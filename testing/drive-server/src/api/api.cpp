/*
 * Maps a request to an endpoint handler and wraps it in the checks that endpoints share. The order
 * is prefix, route, query, device token, idempotency key, handler, and the first check that fails
 * decides the answer. Handlers receive the model and a call holding the path segments, parsed
 * query and caller. Successful changes made under an idempotency key are remembered, so that a
 * repeat gets the stored response without running the handler again.
 */
#include "api/api.hpp"

#include <fmt/format.h>

#include <exception>

#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

using Handler = HttpResponse (*)(Model&, const HttpCall&);

struct Route {
  const char* method;
  std::vector<std::string_view> pattern;  // "{}" matches one segment
  Handler handler;
  bool authorised;
};

// Built once, on first use. Patterns may overlap: chunks/check also fits chunks/{}, and the method
// tells them apart, so a new entry must not share both method and matching path with another.
const std::vector<Route>& routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", {"auth", "device", "login"}, endpoints::login, false},
      {"POST", {"auth", "device", "start"}, endpoints::device_start, false},
      {"POST", {"auth", "device", "poll"}, endpoints::device_poll, false},
      {"DELETE", {"auth", "device"}, endpoints::unlink, true},
      {"GET", {"spaces"}, endpoints::spaces, true},
      {"GET", {"spaces", "{}", "changes"}, endpoints::changes, true},
      {"GET", {"spaces", "{}", "tree"}, endpoints::tree, true},
      {"GET", {"nodes", "{}"}, endpoints::get_node, true},
      {"POST", {"nodes"}, endpoints::create_node, true},
      {"PATCH", {"nodes", "{}"}, endpoints::move_node, true},
      {"DELETE", {"nodes", "{}"}, endpoints::delete_node, true},
      {"POST", {"nodes", "{}", "restore"}, endpoints::restore_node, true},
      {"POST", {"nodes", "{}", "commit"}, endpoints::commit, true},
      {"POST", {"chunks", "check"}, endpoints::check_chunks, true},
      {"PUT", {"chunks", "{}"}, endpoints::put_chunk, true},
      {"GET", {"chunks", "{}"}, endpoints::get_chunk, true},
      {"GET", {"search"}, endpoints::search, true},
      {"GET", {"search", "index-snippets"}, endpoints::index_snippets, true},
  };
  return kRoutes;
}

// The segment counts must agree, so a placeholder stands for exactly one segment and never for the
// rest of a path.
bool matches(const std::vector<std::string_view>& pattern, const std::vector<std::string>& path) {
  if (pattern.size() != path.size()) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (pattern[i] != "{}" && pattern[i] != path[i]) return false;
  }
  return true;
}

// One trailing slash adds no segment: "nodes/" gives just "nodes". An empty segment in the middle
// is kept, so "nodes//restore" gives three. An empty path gives none and therefore matches no
// route.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    const auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return out;
}

}  // namespace

HttpResponse Api::handle(const RecordedRequest& request, bool ignore_range,
                         const ChunkBody* chunk) {
  const auto [path, query] = split_target(request.target);
  constexpr std::string_view kPrefix = "/api/v1/";
  if (!path.starts_with(kPrefix)) return error_response(not_found("no such endpoint"));
  HttpCall call{request, split_path(path.substr(kPrefix.size())), {}, {}, ignore_range, chunk};

  const Route* route = nullptr;
  // Separates the two refusals: a PUT to /api/v1/spaces fits a pattern but no method and gets 405,
  // while a path that fits no pattern gets 404.
  bool path_known = false;
  for (const Route& r : routes()) {
    if (!matches(r.pattern, call.segments)) continue;
    path_known = true;
    if (request.method == r.method) route = &r;
  }
  if (!route) {
    if (path_known) return error_response({405, "METHOD_NOT_ALLOWED", "method not allowed"});
    return error_response(not_found("no such endpoint"));
  }
  auto parsed = parse_query(query);
  if (!parsed) {
    return error_response(validation_error("query parameters must be percent-encoded, once each"));
  }
  call.query = std::move(*parsed);

  std::string scope;  // an idempotency key belongs to its caller
  if (route->authorised) {
    const auto auth = request.header("authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (!auth || !auth->starts_with(kBearer)) {
      return error_response({401, "UNAUTHORIZED", "a device token is required"});
    }
    // Runs before the replay lookup, so a stored response is returned only to a caller whose token
    // is still accepted.
    auto device = model_.authenticate(std::string_view(*auth).substr(kBearer.size()));
    if (!device) return error_response(device.error());
    call.actor = {device->user_id, device->id};
    scope = device->id;
  }

  const auto key = request.header("idempotency-key");
  if (key && !is_uuid_text(*key)) {
    return error_response(validation_error("idempotency-key must be a lower-case UUID"));
  }
  // Routes without authorisation leave the scope empty, so their keys share one space. Without a
  // key the slot is built but not used.
  const auto slot = std::make_pair(scope, key.value_or(""));
  if (key) {
    if (const auto it = replays_.find(slot); it != replays_.end()) {
      const Replay& replay = it->second;
      // Method, full target and body must all be equal; the same key with any of them different is
      // a conflict, not a repeat.
      if (replay.method == request.method && replay.target == request.target &&
          replay.body == request.body) {
        return replay.response;
      }
      return error_response(
          {422, "IDEMPOTENCY_KEY_REUSED", "this idempotency key was used for another request"});
    }
  }

  HttpResponse response;
  try {
    // An exception becomes a 500 and returns early, so it is not stored and a retry with the same
    // key runs the handler again.
    response = route->handler(model_, call);
  } catch (const std::exception& e) {
    return error_response({500, "INTERNAL", fmt::format("internal error: {}", e.what())});
  }
  // Only a 2xx response marked as changed is stored. A refused request, say one answered 404, can
  // thus succeed later under the same key.
  if (key && response.changed && response.status >= 200 && response.status < 300) {
    replays_[slot] = {request.method, request.target, request.body, response};
  }
  return response;
}

}  // namespace zimbrel::testing::drive_server
