#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/client.hpp"
#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"
#include "wire/space_types.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::wire {

// Case-sensitive; any other text is Other, never an error.
inline constexpr EnumTable<SpaceKind, 3> kSpaceKindNames{"enum SpaceKind",
                                                         {{{"personal", SpaceKind::Personal},
                                                           {"team", SpaceKind::Team},
                                                           {"shared", SpaceKind::Shared}}}};
template <>
struct Codec<SpaceKind> : CatchAllEnumCodec<kSpaceKindNames, SpaceKind::Other> {};

// Case-sensitive; any other text fails the whole answer.
inline constexpr EnumTable<Permission, 2> kPermissionNames{
    "enum Permission", {{{"read", Permission::Read}, {"write", Permission::Write}}}};
template <>
struct Codec<Permission> : StrictEnumCodec<kPermissionNames> {};

}  // namespace zimbrel::core::wire

namespace zimbrel::core::remote {

struct SpaceQuota {
  std::optional<std::uint64_t> limit;  // none: no limit
  std::uint64_t used = 0;

  static constexpr std::string_view kJsonName = "SpaceQuota";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("limit", self.limit);
    f("used", self.used);
  }
  friend bool operator==(const SpaceQuota&, const SpaceQuota&) = default;
};

// One space as the server describes it.
struct Space {
  Uuid id;
  Uuid org_id;
  wire::SpaceKind kind = wire::SpaceKind::Other;
  std::string name;
  wire::Permission permission = wire::Permission::Read;
  Uuid root_node_id;
  std::uint64_t changelog_seq = 0;
  SpaceQuota quota;  // an object; null fails
  std::optional<Uuid> owner_user_id;
  std::optional<Micros> archived_at;
  Micros created_at = 0;
  Micros updated_at = 0;

  static constexpr std::string_view kJsonName = "Space";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("id", self.id);
    f("org_id", self.org_id);
    f("kind", self.kind);
    f("name", self.name);
    f("permission", self.permission);
    f("root_node_id", self.root_node_id);
    f("changelog_seq", self.changelog_seq);
    f("quota", self.quota);
    f("owner_user_id", self.owner_user_id);
    f("archived_at", wire::as_timestamp(self.archived_at));
    f("created_at", wire::as_timestamp(self.created_at));
    f("updated_at", wire::as_timestamp(self.updated_at));
  }
  friend bool operator==(const Space&, const Space&) = default;
};

// GET /spaces: every space the account reaches, in the answer's order ([] is valid). Request
// failures come back unchanged; an answer that is not an array of Space, or one element with
// an unknown permission, fails the whole listing with Protocol. The client must outlive the
// call.
boost::asio::awaitable<Result<std::vector<Space>>> list_spaces(const RemoteClient& client);

}  // namespace zimbrel::core::remote
