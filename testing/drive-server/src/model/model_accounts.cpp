// Users, devices, logins and device-code flows.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "model/model.hpp"

namespace zimbrel::testing::drive_server {
namespace {

// Creates users and devices, and issues the device tokens by which later requests are recognised.
// Every token comes from add_device, reached through login with a password or through approve_flow
// for a waiting device; both describe the result with login_json. tokens_ maps a token to a device
// id and devices_ holds the device itself, so add_device and unlink change the two together. A
// device flow begins in start_flow, is settled by approve_flow or end_flow, and is watched by the
// device through poll_flow.
constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Only the bytes A to Z change, so 'A' (65) becomes 'a' (97) while the bytes of accented letters
// stay as they are. Two spellings that differ only in the case of such a letter therefore remain
// different.
std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

bool known_platform(const std::string& p) {
  return p == "macos" || p == "windows" || p == "linux" || p == "ios" || p == "android" ||
         p == "web";
}

ApiError unauthorized(std::string code, std::string message) {
  return {401, std::move(code), std::move(message)};
}

}  // namespace

// Lifetimes are turned into microseconds once here, to be added directly to now(): a count of 60
// is kept as 60,000,000. org_id_ is drawn from ids_, so ids_ must be declared before org_id_ in
// the class, because members are initialised in declaration order.
Model::Model(const Options& options)
    : limits_(options.limits),
      caps_(options.page_caps),
      grant_lifetime_micros_(options.grant_lifetime.count() * kMicrosPerSecond),
      flow_lifetime_micros_(options.device_flow_lifetime.count() * kMicrosPerSecond),
      flow_interval_(options.device_flow_interval),
      auto_snippets_(options.auto_index_snippets),
      org_id_(ids_.uuid()) {}

// A pinned time replaces the system clock entirely, so every expiry check and timestamp that goes
// through here follows it. The value is in microseconds since the clock's epoch, the unit the
// lifetimes were converted to.
std::int64_t Model::now() const {
  if (pinned_now_) return *pinned_now_;
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Users are keyed by id, so finding a taken address means a scan of them all. Addresses compare
// without ASCII case, "ANN" clashing with "ann", but the stored address keeps the spelling it was
// given.
Outcome<UserInfo> Model::add_user(const std::string& email, const std::string& password,
                                  std::optional<std::string> totp) {
  for (const auto& [id, user] : users_) {
    if (lower_ascii(user.info.email) == lower_ascii(email)) {
      return std::unexpected(validation_error(fmt::format("user {} exists", email)));
    }
  }
  User user;
  user.info.id = ids_.uuid();
  user.info.email = email;
  // Without an '@', find returns npos and substr keeps the whole text as the display name.
  user.info.display_name = email.substr(0, email.find('@'));
  user.info.totp_enabled = totp.has_value();
  user.password = password;
  user.totp = std::move(totp);
  user.created_at = now();
  // The id is copied first because user is moved into the map on the next line and must not be
  // read afterwards.
  const std::string user_id = user.info.id;
  users_.emplace(user_id, std::move(user));

  auto space = add_space(SpaceKind::Personal, "Personal", std::nullopt, user_id);
  if (!space) return std::unexpected(space.error());
  // Membership decides what search shows a user, so the owner is entered as a member like anyone
  // else.
  spaces_.at(space->id).members.emplace(user_id, Permission::Write);
  User& stored = users_.at(user_id);
  // user_json looks the personal space up through this id, so a user can be described only once it
  // is set.
  stored.info.personal_space_id = space->id;
  return stored.info;
}

// Checks only that the user exists. The name and platform are stored as given, so any rule about
// them belongs to the caller, as in login.
Outcome<DeviceInfo> Model::add_device(const std::string& user_id, const std::string& name,
                                      const std::string& platform,
                                      const std::string& client_version) {
  if (!users_.contains(user_id)) return std::unexpected(not_found("no such user"));
  Device device;
  device.info.id = ids_.uuid();
  device.info.user_id = user_id;
  device.info.name = name;
  device.info.platform = platform;
  device.info.client_version = client_version;
  device.info.token = fmt::format("zdt_{}", ids_.hex(24));
  // authenticate follows this entry to the device, so it must name the same id under which the
  // device is stored below.
  tokens_.emplace(device.info.token, device.info.id);
  const std::string id = device.info.id;
  return devices_.emplace(id, std::move(device)).first->second.info;
}

// The request's form is checked first, then the password, then the two-factor code, so a caller
// without the password does not learn whether the account has a second factor. A device is created
// only after all of them pass, and each successful login adds a new one.
Outcome<WriteAnswer> Model::login(const LoginRequest& r) {
  if (r.device_name.empty()) return std::unexpected(validation_error("device_name is empty"));
  if (!known_platform(r.platform)) return std::unexpected(validation_error("unknown platform"));
  User* user = nullptr;
  for (auto& [id, u] : users_) {
    if (lower_ascii(u.info.email) == lower_ascii(r.email)) user = &u;
  }
  // An unknown address and a wrong password share one answer, which keeps the reply from telling
  // which addresses exist.
  if (!user || user->password != r.password) {
    return std::unexpected(unauthorized("UNAUTHORIZED", "wrong e-mail address or password"));
  }
  // This must come before the comparison below, which reads *r.totp and needs it to hold a value.
  // The separate code also lets a client tell "ask for the code" from "the code was wrong".
  if (user->totp && !r.totp) {
    return std::unexpected(unauthorized("TOTP_REQUIRED", "a two-factor code is required"));
  }
  if (user->totp && *r.totp != *user->totp) {
    return std::unexpected(unauthorized("TOTP_INVALID", "wrong two-factor code"));
  }
  // Set before login_json runs, because the answer includes last_login_at.
  user->last_login_at = now();
  auto device = add_device(user->info.id, r.device_name, r.platform, r.client_version);
  if (!device) return std::unexpected(device.error());
  return WriteAnswer{200, login_json(devices_.at(device->id)), true};
}

// A revoked device keeps its token entry and gets DEVICE_REVOKED, while an unlinked one has lost
// it and gets UNAUTHORIZED. The lookup with at() relies on each token having a device and throws
// otherwise.
Outcome<DeviceInfo> Model::authenticate(std::string_view token) const {
  const auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) {
    return std::unexpected(unauthorized("UNAUTHORIZED", "unknown device token"));
  }
  const Device& device = devices_.at(it->second);
  if (device.info.revoked) {
    return std::unexpected(unauthorized("DEVICE_REVOKED", "this device was revoked"));
  }
  return device.info;
}

// An unknown id is ignored and queues no push. For a known one the token goes first, since it is
// read from the device that the next line erases.
void Model::unlink(const std::string& device_id) {
  const auto it = devices_.find(device_id);
  if (it == devices_.end()) return;
  tokens_.erase(it->second.info.token);
  devices_.erase(it);
  pushes_.push_back({{device_id}, {}, 4401});
}

// The device and its token stay, marked as revoked, so authenticate can name the reason. The
// notice decides only how the device is told; a value other than the two tested changes the flag
// silently. Revoking twice succeeds and notifies again.
Outcome<void> Model::revoke(const std::string& device_id, RevokeNotice notice) {
  const auto it = devices_.find(device_id);
  if (it == devices_.end()) return std::unexpected(not_found("no such device"));
  it->second.info.revoked = true;
  if (notice == RevokeNotice::CloseCode) {
    pushes_.push_back({{device_id}, {}, 4403});
  } else if (notice == RevokeNotice::Message) {
    push_text({device_id}, Json{{"type", "device_revoked"}});
  }
  return {};
}

WriteAnswer Model::start_flow(const std::string& device_name, const std::string& platform,
                              const std::string& client_version) {
  // I, O, 0 and 1 are left out because they are easily confused when a person types the code.
  static constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  Flow flow;
  flow.info.device_code = ids_.hex(20);
  std::string code;
  // Nine positions with a dash at index 4 give two groups of four, in the form "ABCD-EF23".
  for (int i = 0; i < 9; ++i) {
    code.push_back(i == 4 ? '-' : kAlphabet[ids_.below(kAlphabet.size())]);
  }
  flow.info.user_code = code;
  flow.info.device_name = device_name;
  flow.info.platform = platform;
  flow.info.status = "pending";
  flow.info.expires_at = now() + flow_lifetime_micros_;
  flow.client_version = client_version;

  // The answer is built before the flow is moved into flows_, after which its strings could no
  // longer be read here.
  Json j = Json::object();
  j["device_code"] = flow.info.device_code;
  j["user_code"] = flow.info.user_code;
  j["verification_url"] = fmt::format("{}/app/device", base_url_);
  j["expires_at"] = format_timestamp(flow.info.expires_at);
  j["interval_seconds"] = flow_interval_;
  flows_.push_back(std::move(flow));
  return {200, std::move(j), true};
}

Outcome<Json> Model::poll_flow(const std::string& device_code) {
  const auto it = std::find_if(flows_.begin(), flows_.end(),
                               [&](const Flow& f) { return f.info.device_code == device_code; });
  if (it == flows_.end()) return std::unexpected(not_found("no such device flow"));
  // Expiry is written when someone polls, not by a timer, and takes effect at the exact deadline.
  // Only a pending flow can expire, so an approved one keeps its status and goes on returning its
  // login.
  if (it->info.status == "pending" && now() >= it->info.expires_at) it->info.status = "expired";
  Json j = Json::object();
  j["status"] = it->info.status;
  if (it->login) j["login"] = *it->login;
  return j;
}

Outcome<DeviceInfo> Model::approve_flow(const std::string& user_code, const std::string& user_id) {
  const auto it = std::find_if(flows_.begin(), flows_.end(),
                               [&](const Flow& f) { return f.info.user_code == user_code; });
  if (it == flows_.end()) return std::unexpected(not_found("no such device flow"));
  // A settled flow is refused, so approving the same code twice does not create a second device.
  if (it->info.status != "pending") {
    return std::unexpected(validation_error(fmt::format("device flow is {}", it->info.status)));
  }
  // The device is created before the flow changes, so an unknown user leaves the flow pending and
  // it can still be approved.
  auto device = add_device(user_id, it->info.device_name, it->info.platform, it->client_version);
  if (!device) return std::unexpected(device.error());
  it->info.status = "approved";
  it->info.device_id = device->id;
  // The login answer is fixed at this moment; poll_flow repeats this copy, whatever changes in the
  // user or device later.
  it->login = login_json(devices_.at(device->id));
  return *device;
}

// The status text is stored as it comes, over whatever status the flow had, and poll_flow reports
// it from then on.
Outcome<void> Model::end_flow(const std::string& user_code, const std::string& status) {
  const auto it = std::find_if(flows_.begin(), flows_.end(),
                               [&](const Flow& f) { return f.info.user_code == user_code; });
  if (it == flows_.end()) return std::unexpected(not_found("no such device flow"));
  it->info.status = status;
  return {};
}

std::vector<DeviceInfo> Model::devices() const {
  std::vector<DeviceInfo> out;
  for (const auto& [id, device] : devices_) out.push_back(device.info);
  return out;
}

std::vector<DeviceFlowInfo> Model::flows() const {
  std::vector<DeviceFlowInfo> out;
  for (const Flow& flow : flows_) {
    out.push_back(flow.info);
    // This method is const, so expiry is shown on the copy only; the stored status stays pending
    // until poll_flow rewrites it.
    if (out.back().status == "pending" && now() >= flow.info.expires_at) {
      out.back().status = "expired";
    }
  }
  return out;
}

std::optional<UserInfo> Model::user(const std::string& user_id) const {
  const auto it = users_.find(user_id);
  if (it == users_.end()) return std::nullopt;
  return it->second.info;
}

// Quota and usage belong to the personal space, not to the user, so at() throws if that space is
// absent. A missing limit is sent as null. updated_at repeats the creation time.
Json Model::user_json(const User& user) const {
  const Space& personal = spaces_.at(user.info.personal_space_id);
  Json j = Json::object();
  j["id"] = user.info.id;
  j["org_id"] = org_id_;
  j["email"] = user.info.email;
  j["display_name"] = user.info.display_name;
  j["org_role"] = "member";
  j["server_role"] = "none";
  j["storage_quota_bytes"] =
      personal.info.quota_limit ? Json(*personal.info.quota_limit) : Json(nullptr);
  j["package_id"] = nullptr;
  j["storage_used_bytes"] = personal.info.quota_used;
  j["external_id"] = nullptr;
  j["auth_type"] = "local";
  j["auth_issuer"] = nullptr;
  j["drive_enabled"] = true;
  j["status"] = "active";
  j["personal_space_id"] = user.info.personal_space_id;
  j["totp_enabled"] = user.info.totp_enabled;
  j["locale"] = "en";
  j["created_at"] = format_timestamp(user.created_at);
  j["updated_at"] = format_timestamp(user.created_at);
  j["last_login_at"] = user.last_login_at ? Json(format_timestamp(*user.last_login_at)) : Json();
  return j;
}

Json Model::server_info_json() const {
  Json j = Json::object();
  j["server_name"] = "zimbrel-test-server";
  j["server_version"] = "0.1.0";
  j["protocol_version"] = 1;
  j["capabilities"] = Json::array({"chunks", "device_flow", "events", "search"});
  j["max_file_size"] = limits_.max_file_size;
  j["chunk_min"] = limits_.chunk_min;
  j["chunk_avg"] = limits_.chunk_avg;
  j["chunk_max"] = limits_.chunk_max;
  j["registration_open"] = false;
  return j;
}

// Needs the device's owner to be in users_ still, as at() throws otherwise. The token is part of
// the answer, which is how the client receives it.
Json Model::login_json(const Device& device) const {
  Json j = Json::object();
  j["device_id"] = device.info.id;
  j["device_token"] = device.info.token;
  j["user"] = user_json(users_.at(device.info.user_id));
  j["server_info"] = server_info_json();
  return j;
}

}  // namespace zimbrel::testing::drive_server
