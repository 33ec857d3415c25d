#include "remote/push_event.hpp"

#include <fmt/format.h>

#include <string>

#include "remote/spaces.hpp"
#include "wire/json_document.hpp"
#include "wire/json_read.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::remote {
namespace {

using wire::JsonDocument;
using wire::JsonType;
using wire::ValueReader;

// The members a kind names, read once the kind is known.
struct Members {
  std::optional<Uuid> space_id;
  std::optional<std::uint64_t> seq;
  std::optional<wire::Permission> permission;
};

// The "type" string; none when it is missing, given twice or not a string.
std::optional<std::string> read_type(const JsonDocument& doc) {
  ValueReader r(doc);
  std::optional<std::string> type;
  const bool ok = r.read_object("a map", [&](std::string_view key, ValueReader& v) {
    if (key != "type") return v.skip();
    if (type) return v.fail("duplicate field `type`");
    if (v.peek() != JsonType::String) return v.invalid_type("a string");
    std::string text;
    if (!v.read_string(text)) return false;
    type = std::move(text);
    return true;
  });
  if (!ok) return std::nullopt;
  return type;
}

// Reads the members that the flags name; false when one of them is not valid or comes twice.
// Members not named are skipped, repeated or not.
bool read_members(const JsonDocument& doc, bool space_id, bool seq, bool permission, Members& out) {
  ValueReader r(doc);
  return r.read_object("a map", [&](std::string_view key, ValueReader& v) {
    const bool repeated = (space_id && key == "space_id" && out.space_id) ||
                          (seq && key == "seq" && out.seq) ||
                          (permission && key == "permission" && out.permission);
    if (repeated) return v.fail(fmt::format("duplicate field `{}`", key));
    if (space_id && key == "space_id") {
      Uuid id;
      if (v.peek() != JsonType::String || !wire::Codec<Uuid>::read(v, id)) return false;
      out.space_id = id;
      return true;
    }
    if (seq && key == "seq") {
      std::uint64_t n = 0;
      if (!v.read_u64(n)) return false;
      out.seq = n;
      return true;
    }
    if (permission && key == "permission") {
      // Only the plain string: the enumeration codec also reads {"read": null}.
      wire::Permission p = wire::Permission::Read;
      if (v.peek() != JsonType::String || !wire::Codec<wire::Permission>::read(v, p)) return false;
      out.permission = p;
      return true;
    }
    return v.skip();
  });
}

}  // namespace

std::optional<WsServerMessage> parse_server_message(std::string_view text) {
  auto doc = JsonDocument::parse(text);
  if (!doc) return std::nullopt;
  const auto type = read_type(*doc);
  if (!type) return std::nullopt;

  const bool space_kind = *type == "space_changed" || *type == "space_added" ||
                          *type == "space_removed" || *type == "membership_changed";
  if (!space_kind) {
    if (*type == "auth_ok") return ws::AuthOk{};
    if (*type == "device_revoked") return ws::DeviceRevoked{};
    if (*type == "ping") return ws::Ping{};
    return ws::Other{};
  }
  const bool changed = *type == "space_changed";
  const bool membership = *type == "membership_changed";
  Members m;
  if (!read_members(*doc, true, changed, membership, m) || !m.space_id) return std::nullopt;
  if (changed) {
    if (!m.seq) return std::nullopt;
    return SpaceChanged{*m.space_id, *m.seq};
  }
  if (membership) {
    if (!m.permission) return std::nullopt;
    return MembershipChanged{*m.space_id, *m.permission};
  }
  if (*type == "space_added") return SpaceAdded{*m.space_id};
  return SpaceRemoved{*m.space_id};
}

}  // namespace zimbrel::core::remote
