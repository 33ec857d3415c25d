// Device login, device-code flow and unlinking.
#include "api/http_call.hpp"
#include "wire/strict_json.hpp"

namespace zimbrel::testing::drive_server::endpoints {

// The reads do not stop at a bad member. The MemberReader keeps the problem until finish(), so
// nothing read may reach the model before finish() has been checked.
HttpResponse login(Model& model, const HttpCall& call) {
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  LoginRequest request;
  request.email = r.string("email");
  request.password = r.string("password");
  request.totp = r.opt_string("totp");
  request.device_name = r.string("device_name");
  request.platform = r.string("platform");
  request.client_version = r.string("client_version");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  return answer(model.login(request));
}

HttpResponse device_start(Model& model, const HttpCall& call) {
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  const std::string name = r.string("device_name");
  const std::string platform = r.string("platform");
  const std::string version = r.string("client_version");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  // An empty string passes the reader as a string, so it needs this check of its own.
  if (name.empty()) return error_response(validation_error("device_name is empty"));
  return answer(model.start_flow(name, platform, version));
}

// The device asks with its device_code here, while approving or ending a flow from the test side
// goes by user_code.
HttpResponse device_poll(Model& model, const HttpCall& call) {
  nlohmann::json body;
  if (auto bad = json_body(call, body)) return *bad;
  MemberReader r(body);
  const std::string code = r.string("device_code");
  if (auto problem = r.finish()) return error_response(validation_error(*problem));
  return answer(model.poll_flow(code));
}

// Needs a caller known by its device: device_id is dereferenced without a test, so the route must
// not be reached without one.
HttpResponse unlink(Model& model, const HttpCall& call) {
  if (auto bad = expect_no_body(call)) return *bad;
  if (auto bad = expect_query(call, {})) return *bad;
  model.unlink(*call.actor.device_id);
  HttpResponse r;
  r.status = 204;
  // This answer does not pass through answer(), so changed has to be set by hand for the write to
  // be replayable under an idempotency key.
  r.changed = true;
  return r;
}

}  // namespace zimbrel::testing::drive_server::endpoints
