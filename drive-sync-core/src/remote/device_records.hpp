#pragma once

// Bodies and answers of the device login and of the device-code flow, and the checks a caller
// applies to the flow's answers. The requests themselves are in device_auth.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "wire/account_records.hpp"

namespace zimbrel::core::remote {

// The version the login and device-start bodies name; the user agent carries it too.
inline constexpr std::string_view kClientVersion = "0.1.1";

// A password login. The password and the two-factor code are secrets: they go into the body
// and nowhere else.
struct DeviceLoginRequest {
  std::string email;                // trimmed
  std::string password;             // as given
  std::optional<std::string> totp;  // as given; none leaves the member out
  std::string device_name;          // trimmed, never empty
  wire::Platform platform = wire::Platform::Linux;
};

// Trims the e-mail address and the device name (Unicode White_Space at both ends) and keeps the
// password and code as they are. A device name that trims to nothing fails with InvalidInput
// "device name must not be empty".
Result<DeviceLoginRequest> make_device_login_request(std::string_view email, std::string password,
                                                     std::optional<std::string> totp,
                                                     std::string_view device_name,
                                                     wire::Platform platform);

// {"email":..,"password":..,["totp":..,]"device_name":..,"platform":..,"client_version":"0.1.1"}
std::string write_device_login_body(const DeviceLoginRequest& request);

struct DeviceStartRequest {
  std::string device_name;  // trimmed, never empty
  wire::Platform platform = wire::Platform::Linux;
};

// Trims the device name; one that trims to nothing fails as in make_device_login_request.
Result<DeviceStartRequest> make_device_start_request(std::string_view device_name,
                                                     wire::Platform platform);

// {"device_name":..,"platform":..,"client_version":"0.1.1"}
std::string write_device_start_body(const DeviceStartRequest& request);

struct DeviceStartResponse {
  std::string device_code;       // sent back with each poll; a secret of the flow
  std::string user_code;         // "ABCD-1234" once check_device_start passed
  std::string verification_url;  // read and dropped: the link shown is device_link_url
  Micros expires_at = 0;
  std::uint32_t interval_seconds = 0;

  static constexpr std::string_view kJsonName = "DeviceStartResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("device_code", self.device_code);
    f("user_code", self.user_code);
    f("verification_url", self.verification_url);
    f("expires_at", wire::as_timestamp(self.expires_at));
    f("interval_seconds", self.interval_seconds);
  }
};

// {"device_code":..}
std::string write_device_poll_body(std::string_view device_code);

enum class DevicePollStatus : std::uint8_t { Pending = 0, Approved = 1, Denied = 2, Expired = 3 };

}  // namespace zimbrel::core::remote

namespace zimbrel::core::wire {

inline constexpr EnumTable<remote::DevicePollStatus, 4> kDevicePollStatusNames{
    "enum DevicePollStatus",
    {{{"pending", remote::DevicePollStatus::Pending},
      {"approved", remote::DevicePollStatus::Approved},
      {"denied", remote::DevicePollStatus::Denied},
      {"expired", remote::DevicePollStatus::Expired}}}};
template <>
struct Codec<remote::DevicePollStatus> : StrictEnumCodec<kDevicePollStatusNames> {};

}  // namespace zimbrel::core::wire

namespace zimbrel::core::remote {

struct DevicePollResponse {
  DevicePollStatus status = DevicePollStatus::Pending;
  std::optional<wire::DeviceLoginResponse> login;

  static constexpr std::string_view kJsonName = "DevicePollResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("status", self.status);
    f("login", self.login);
  }
};

// Answer bodies: one JSON value with only white space after it; Protocol errors otherwise.
Result<DeviceStartResponse> read_device_start_response(std::string_view body);
Result<DevicePollResponse> read_device_poll_response(std::string_view body);

// The caller's checks of a start answer: a device code that is not empty and a user code of
// four ASCII letters or digits, "-", four more. Otherwise Protocol "malformed device flow answer".
Result<void> check_device_start(const DeviceStartResponse& answer);

// The pause between polls: the server's interval with 0 taken as 1 and anything above 60 as 60.
std::uint32_t poll_interval_seconds(std::uint32_t interval_seconds);

// How long a flow may live from the arrival of its start answer: the time left until
// expires_at, never below 0 and at most one hour.
Micros flow_lifetime_micros(Micros expires_at, Micros now);

// The page the user opens to approve the code: "{server_url}/app/device?code={user_code}",
// from the normalised server URL and a checked user code.
std::string device_link_url(std::string_view server_url, std::string_view user_code);

// A poll's result as the pending flow takes it: a Server error NOT_FOUND is the answer
// "expired"; every other error is passed on; a pending answer drops any login; "approved"
// without a login fails with Protocol "approved device flow without login".
Result<DevicePollResponse> settle_poll_answer(Result<DevicePollResponse> polled);

}  // namespace zimbrel::core::remote
