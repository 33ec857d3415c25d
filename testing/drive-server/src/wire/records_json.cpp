/*
 * Turns server records and API errors into JSON values for the wire. Json is
 * nlohmann::ordered_json, so the order of the assignments below is the order of the members in the
 * output. Times that are present go through format_timestamp, and version_json nests the array
 * built by manifest_json.
 */
#include "wire/records_json.hpp"

#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {
namespace {

template <class T>
Json opt(const std::optional<T>& value) {
  // Json(nullptr) is a JSON null, so the key stays in the object with a null value.
  return value ? Json(*value) : Json(nullptr);
}

// Separate from opt, which would write the raw microsecond count as a number.
Json opt_time(const std::optional<std::int64_t>& micros) {
  return micros ? Json(format_timestamp(*micros)) : Json(nullptr);
}

}  // namespace

Json node_json(const NodeInfo& n) {
  Json j = Json::object();
  j["id"] = n.id;
  j["space_id"] = n.space_id;
  j["parent_id"] = opt(n.parent_id);
  j["name"] = n.name;
  j["kind"] = n.folder ? "folder" : "file";
  j["current_version_id"] = opt(n.current_version_id);
  j["size_bytes"] = n.size_bytes;
  j["content_hash"] = opt(n.content_hash);
  j["mime_type"] = opt(n.mime_type);
  j["modified_at"] = format_timestamp(n.modified_at);
  j["created_at"] = format_timestamp(n.created_at);
  j["updated_at"] = format_timestamp(n.updated_at);
  j["deleted_at"] = opt_time(n.deleted_at);
  j["created_by_device_id"] = opt(n.created_by_device_id);
  j["updated_by_device_id"] = opt(n.updated_by_device_id);
  return j;
}

Json manifest_json(const std::vector<ManifestEntry>& manifest) {
  Json a = Json::array();
  for (const auto& e : manifest) {
    Json entry = Json::object();
    entry["hash"] = e.hash;
    entry["size"] = e.size;
    entry["offset"] = e.offset;
    a.push_back(std::move(entry));
  }
  return a;
}

Json version_json(const VersionInfo& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["node_id"] = v.node_id;
  j["seq"] = v.seq;
  j["size_bytes"] = v.size_bytes;
  j["content_hash"] = v.content_hash;
  j["created_by_device_id"] = opt(v.created_by_device_id);
  j["created_at"] = format_timestamp(v.created_at);
  // Nothing is read from the record here, so this member is null for every version.
  j["expires_at"] = nullptr;
  j["manifest"] = manifest_json(v.manifest);
  return j;
}

Json error_json(const ApiError& error) {
  Json body = Json::object();
  body["code"] = error.code;
  body["message"] = error.message;
  // ApiError starts details as an empty object, so not_found("x") gives
  // {"error":{"code":"NOT_FOUND","message":"x","details":{}}}. The status stays out of the body.
  body["details"] = error.details;
  Json j = Json::object();
  j["error"] = std::move(body);
  return j;
}

const char* permission_text(Permission permission) {
  return permission == Permission::Write ? "write" : "read";
}

const char* space_kind_text(SpaceKind kind) {
  switch (kind) {
    case SpaceKind::Personal:
      return "personal";
    case SpaceKind::Team:
      return "team";
    case SpaceKind::Shared:
      return "shared";
  }
  // Reached by a value that no case names; without it the function would end with no return value.
  return "team";
}

}  // namespace zimbrel::testing::drive_server
