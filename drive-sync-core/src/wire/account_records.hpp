#pragma once

// The records in which the server describes an account when a device is linked to it, and the
// platform a device names in its login and device-start requests.
//
// Reading follows the strict rules of json_codec.hpp; on top of them every enumeration here is
// strict: a name outside its table (one a newer server might send included) fails the whole
// answer or stored copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunking/chunk_params.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::wire {

enum class Platform : std::uint8_t {
  Macos = 0,
  Windows = 1,
  Linux = 2,
  Ios = 3,
  Android = 4,
  Web = 5,
};

enum class OrgRole : std::uint8_t { Owner = 0, Admin = 1, Member = 2 };
enum class ServerRole : std::uint8_t { None = 0, ServerAdmin = 1 };
enum class AuthType : std::uint8_t { Local = 0, Stalwart = 1 };
enum class UserStatus : std::uint8_t { Active = 0, Suspended = 1, Deleted = 2 };

inline constexpr EnumTable<Platform, 6> kPlatformNames{"enum Platform",
                                                       {{{"macos", Platform::Macos},
                                                         {"windows", Platform::Windows},
                                                         {"linux", Platform::Linux},
                                                         {"ios", Platform::Ios},
                                                         {"android", Platform::Android},
                                                         {"web", Platform::Web}}}};
template <>
struct Codec<Platform> : StrictEnumCodec<kPlatformNames> {};

inline constexpr EnumTable<OrgRole, 3> kOrgRoleNames{
    "enum OrgRole",
    {{{"owner", OrgRole::Owner}, {"admin", OrgRole::Admin}, {"member", OrgRole::Member}}}};
template <>
struct Codec<OrgRole> : StrictEnumCodec<kOrgRoleNames> {};

inline constexpr EnumTable<ServerRole, 2> kServerRoleNames{
    "enum ServerRole", {{{"none", ServerRole::None}, {"server_admin", ServerRole::ServerAdmin}}}};
template <>
struct Codec<ServerRole> : StrictEnumCodec<kServerRoleNames> {};

inline constexpr EnumTable<AuthType, 2> kAuthTypeNames{
    "enum AuthType", {{{"local", AuthType::Local}, {"stalwart", AuthType::Stalwart}}}};
template <>
struct Codec<AuthType> : StrictEnumCodec<kAuthTypeNames> {};

inline constexpr EnumTable<UserStatus, 3> kUserStatusNames{"enum UserStatus",
                                                           {{{"active", UserStatus::Active},
                                                             {"suspended", UserStatus::Suspended},
                                                             {"deleted", UserStatus::Deleted}}}};
template <>
struct Codec<UserStatus> : StrictEnumCodec<kUserStatusNames> {};

// The server's description of itself. The stored copy in `meta` server_info is this record as
// write_server_info gives it.
struct ServerInfo {
  std::string server_name;
  std::string server_version;
  std::uint32_t protocol_version = 0;
  std::vector<std::string> capabilities;
  std::uint64_t max_file_size = 0;
  std::uint32_t chunk_min = 0;
  std::uint32_t chunk_avg = 0;
  std::uint32_t chunk_max = 0;
  bool registration_open = false;

  static constexpr std::string_view kJsonName = "ServerInfo";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("server_name", self.server_name);
    f("server_version", self.server_version);
    f("protocol_version", self.protocol_version);
    f("capabilities", self.capabilities);
    f("max_file_size", self.max_file_size);
    f("chunk_min", self.chunk_min);
    f("chunk_avg", self.chunk_avg);
    f("chunk_max", self.chunk_max);
    f("registration_open", self.registration_open);
  }

  friend bool operator==(const ServerInfo&, const ServerInfo&) = default;
};

// Fields 6 to 8 of a ServerInfo, unchecked: reading never tests them, opening a connection does.
common::ChunkParams chunk_params_of(const ServerInfo& info);

// The account as the server reports it. Only email and display_name outlive a login; the other
// fields are read to check their form.
struct User {
  Uuid id;
  Uuid org_id;
  std::string email;
  std::string display_name;
  OrgRole org_role = OrgRole::Member;
  ServerRole server_role = ServerRole::None;
  std::optional<std::uint64_t> storage_quota_bytes;
  std::optional<Uuid> package_id;
  std::uint64_t storage_used_bytes = 0;
  std::optional<std::string> external_id;
  AuthType auth_type = AuthType::Local;
  std::optional<std::string> auth_issuer;
  bool drive_enabled = false;
  UserStatus status = UserStatus::Active;
  std::optional<Uuid> personal_space_id;
  bool totp_enabled = false;
  std::string locale;
  Micros created_at = 0;
  Micros updated_at = 0;
  std::optional<Micros> last_login_at;

  static constexpr std::string_view kJsonName = "User";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("id", self.id);
    f("org_id", self.org_id);
    f("email", self.email);
    f("display_name", self.display_name);
    f("org_role", self.org_role);
    f("server_role", self.server_role);
    f("storage_quota_bytes", self.storage_quota_bytes);
    f("package_id", self.package_id);
    f("storage_used_bytes", self.storage_used_bytes);
    f("external_id", self.external_id);
    f("auth_type", self.auth_type);
    f("auth_issuer", self.auth_issuer);
    f("drive_enabled", self.drive_enabled);
    f("status", self.status);
    f("personal_space_id", self.personal_space_id);
    f("totp_enabled", self.totp_enabled);
    f("locale", self.locale);
    f("created_at", as_timestamp(self.created_at));
    f("updated_at", as_timestamp(self.updated_at));
    f("last_login_at", as_timestamp(self.last_login_at));
  }

  friend bool operator==(const User&, const User&) = default;
};

// The answer of a device login and the `login` of an approved device-code flow. device_token is
// the connection's bearer credential: it belongs in the secret store and in memory only, never
// in a message or on the console.
struct DeviceLoginResponse {
  Uuid device_id;
  std::string device_token;
  User user;
  ServerInfo server_info;

  static constexpr std::string_view kJsonName = "DeviceLoginResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("device_id", self.device_id);
    f("device_token", self.device_token);
    f("user", self.user);
    f("server_info", self.server_info);
  }
};

// A login answer's body: one JSON value with only white space after it. Failures are Protocol
// errors that never quote a string value of the body, so the token cannot reach a message.
Result<DeviceLoginResponse> read_device_login_response(std::string_view body);

// The stored copy: compact, the nine members in declaration order. Never fails.
std::string write_server_info(const ServerInfo& info);
// Reads a stored copy back; failures are Protocol errors carrying the reader's message.
Result<ServerInfo> read_server_info(std::string_view text);

}  // namespace zimbrel::core::wire
