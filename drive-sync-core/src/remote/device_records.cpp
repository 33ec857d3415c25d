/*
 * Builds the JSON bodies for linking a device and applies the flow's rules to what comes back.
 * Input is trimmed and checked in the make functions, so the write functions serialise a request
 * without checking it again. For the code flow, a start answer goes through check_device_start
 * before its code is put into a link, its interval and expiry are clamped to usable ranges, and
 * each poll result then passes through settle_poll_answer.
 */
#include "remote/device_records.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "values/unicode_text.hpp"
#include "wire/json_write.hpp"

namespace zimbrel::core::remote {
namespace {

// One hour in microseconds, 3,600,000,000, is too large for 32 bits; the LL suffix makes the
// product 64-bit.
constexpr Micros kMaxFlowLifetime = 3600LL * 1'000'000;

Result<std::string> trimmed_device_name(std::string_view device_name) {
  const std::string_view name = trim_white_space(device_name);
  if (name.empty()) return fail(CoreError::invalid_input("device name must not be empty"));
  return std::string(name);
}

// Compares ranges directly because std::isalnum depends on the locale and is undefined for
// negative char values.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The length test comes first, since it makes index 4 and both iterator ranges valid. "ABCD-1234"
// passes; "ABCD12345" fails on its fifth character.
bool is_user_code(std::string_view code) {
  if (code.size() != 9 || code[4] != '-') return false;
  return std::all_of(code.begin(), code.begin() + 4, is_ascii_alnum) &&
         std::all_of(code.begin() + 5, code.end(), is_ascii_alnum);
}

}  // namespace

Result<DeviceLoginRequest> make_device_login_request(std::string_view email, std::string password,
                                                     std::optional<std::string> totp,
                                                     std::string_view device_name,
                                                     wire::Platform platform) {
  auto name = trimmed_device_name(device_name);
  if (!name) return std::unexpected(std::move(name.error()));
  return DeviceLoginRequest{
      .email = std::string(trim_white_space(email)),
      .password = std::move(password),
      .totp = std::move(totp),
      .device_name = std::move(*name),
      .platform = platform,
  };
}

std::string write_device_login_body(const DeviceLoginRequest& request) {
  wire::JsonWriter w;
  w.begin_object();
  w.key("email").string(request.email);
  w.key("password").string(request.password);
  // Only an absent code omits the member; a present but empty one is still written as "".
  if (request.totp) w.key("totp").string(*request.totp);
  w.key("device_name").string(request.device_name);
  wire::write_member(w, "platform", request.platform);
  w.key("client_version").string(kClientVersion);
  w.end_object();
  return std::move(w).take();
}

Result<DeviceStartRequest> make_device_start_request(std::string_view device_name,
                                                     wire::Platform platform) {
  auto name = trimmed_device_name(device_name);
  if (!name) return std::unexpected(std::move(name.error()));
  return DeviceStartRequest{.device_name = std::move(*name), .platform = platform};
}

std::string write_device_start_body(const DeviceStartRequest& request) {
  wire::JsonWriter w;
  w.begin_object();
  w.key("device_name").string(request.device_name);
  wire::write_member(w, "platform", request.platform);
  w.key("client_version").string(kClientVersion);
  w.end_object();
  return std::move(w).take();
}

std::string write_device_poll_body(std::string_view device_code) {
  wire::JsonWriter w;
  w.begin_object();
  w.key("device_code").string(device_code);
  w.end_object();
  return std::move(w).take();
}

Result<DeviceStartResponse> read_device_start_response(std::string_view body) {
  return wire::read_json<DeviceStartResponse>(body);
}

Result<DevicePollResponse> read_device_poll_response(std::string_view body) {
  return wire::read_json<DevicePollResponse>(body);
}

Result<void> check_device_start(const DeviceStartResponse& answer) {
  if (answer.device_code.empty() || !is_user_code(answer.user_code)) {
    return fail(CoreError::protocol("malformed device flow answer"));
  }
  return {};
}

std::uint32_t poll_interval_seconds(std::uint32_t interval_seconds) {
  return std::clamp<std::uint32_t>(interval_seconds, 1, 60);
}

// Times are in microseconds. A flow that has already expired gives 0, and one ending two hours
// from now gives 3,600,000,000, the one-hour limit.
Micros flow_lifetime_micros(Micros expires_at, Micros now) {
  // Both lie within the clamped timestamp range, so the difference cannot overflow.
  return std::clamp<Micros>(clamp_micros(expires_at) - clamp_micros(now), 0, kMaxFlowLifetime);
}

// Nothing is percent-encoded here. A code that passed check_device_start needs none, as it holds
// only ASCII letters, digits and one hyphen.
std::string device_link_url(std::string_view server_url, std::string_view user_code) {
  return fmt::format("{}/app/device?code={}", server_url, user_code);
}

Result<DevicePollResponse> settle_poll_answer(Result<DevicePollResponse> polled) {
  if (!polled) {
    // NOT_FOUND becomes an ordinary Expired answer, so the caller ends the flow through its status
    // instead of handling an error.
    if (polled.error().server_code() == ErrorCode::NotFound) {
      return DevicePollResponse{.status = DevicePollStatus::Expired, .login = std::nullopt};
    }
    return polled;
  }
  switch (polled->status) {
    case DevicePollStatus::Pending:
      polled->login.reset();
      break;
    case DevicePollStatus::Approved:
      if (!polled->login) return fail(CoreError::protocol("approved device flow without login"));
      break;
    case DevicePollStatus::Denied:
    // A login that came with either status is left in place, so status has to be read before
    // login.
    case DevicePollStatus::Expired:
      break;
  }
  return polled;
}

}  // namespace zimbrel::core::remote
