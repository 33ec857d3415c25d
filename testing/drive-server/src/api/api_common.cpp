// Answers and request checks shared by the endpoints.
#include <fmt/format.h>

#include "api/http_call.hpp"
#include "wire/strict_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {

// The changed flag is only carried along here; callers that pass none get false from the
// declaration's default.
HttpResponse json_response(int status, const Json& body, bool changed) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  r.changed = changed;
  return r;
}

HttpResponse error_response(const ApiError& error) {
  return json_response(error.status, error_json(error));
}

// A null body becomes an answer with no body and no Content-Type that still keeps the outcome's
// status and changed flag. A failed outcome takes the status of its error and leaves changed
// false.
HttpResponse answer(Outcome<WriteAnswer> outcome) {
  if (!outcome) return error_response(outcome.error());
  if (outcome->body.is_null()) {
    HttpResponse r;
    r.status = outcome->status;
    r.changed = outcome->changed;
    return r;
  }
  return json_response(outcome->status, outcome->body, outcome->changed);
}

// A plain JSON outcome carries no status or changed flag of its own, so success is 200 and changed
// stays false.
HttpResponse answer(Outcome<Json> outcome) {
  if (!outcome) return error_response(outcome.error());
  return json_response(200, *outcome);
}

// Checks names, not values: first that each required name is there, then that each given name is
// in one of the two lists. With both lists empty, any query parameter is refused.
std::optional<HttpResponse> expect_query(const HttpCall& call,
                                         std::initializer_list<std::string_view> required,
                                         std::initializer_list<std::string_view> optional) {
  for (auto name : required) {
    if (!call.query.contains(std::string(name))) {
      return error_response(validation_error(fmt::format("query parameter {} is missing", name)));
    }
  }
  for (const auto& [name, value] : call.query) {
    const auto known = [&](std::initializer_list<std::string_view> names) {
      for (auto n : names) {
        if (n == name) return true;
      }
      return false;
    };
    if (!known(required) && !known(optional)) {
      return error_response(validation_error(fmt::format("unknown query parameter {}", name)));
    }
  }
  return std::nullopt;
}

// A Content-Type header is refused even when the body is empty.
std::optional<HttpResponse> expect_no_body(const HttpCall& call) {
  if (!call.request.body.empty() || call.request.header("content-type")) {
    return error_response(validation_error("this request takes no body and no Content-Type"));
  }
  return std::nullopt;
}

// Fills out only on success, so callers must return the error before they read it.
std::optional<HttpResponse> json_body(const HttpCall& call, nlohmann::json& out) {
  const auto type = call.request.header("content-type");
  if (!type || !iequals(*type, "application/json")) {
    return error_response({415, "VALIDATION_ERROR", "Content-Type must be application/json"});
  }
  auto parsed = parse_strict_json(call.request.body);
  if (!parsed.value) return error_response(validation_error(parsed.error));
  // An array or a number can be valid JSON too, but the handlers read named members, so other
  // kinds stop here.
  if (!parsed.value->is_object()) {
    return error_response(validation_error("request body must be a JSON object"));
  }
  out = std::move(*parsed.value);
  return std::nullopt;
}

}  // namespace zimbrel::testing::drive_server
