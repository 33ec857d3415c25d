#pragma once

// The server's records of files and folders (Node), of stored contents (Version), and the
// answers of the node and chunk requests that carry them. Only ever read from the server.
// Every record: members in any order, unknown members skipped, optional members absent or null
// for none, a required member absent ("missing field `{}`") or null (a type error) fails the
// record, any member it reads given twice fails it ("duplicate field `{}`"); an unknown member
// may repeat.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "values/core_error.hpp"
#include "values/timestamp.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::core::wire {

struct Node {
  Uuid id;
  Uuid space_id;
  std::optional<Uuid> parent_id;  // none for a space's root folder
  std::string name;
  NodeKind kind = NodeKind::Folder;
  std::optional<Uuid> current_version_id;
  std::uint64_t size_bytes = 0;
  std::optional<ContentHash> content_hash;
  std::optional<std::string> mime_type;
  Micros modified_at = 0;
  Micros created_at = 0;
  Micros updated_at = 0;
  std::optional<Micros> deleted_at;  // none for a live node
  std::optional<Uuid> created_by_device_id;
  std::optional<Uuid> updated_by_device_id;

  static constexpr std::string_view kJsonName = "Node";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("id", self.id);
    f("space_id", self.space_id);
    f("parent_id", self.parent_id);
    f("name", self.name);
    f("kind", self.kind);
    f("current_version_id", self.current_version_id);
    f("size_bytes", self.size_bytes);
    f("content_hash", self.content_hash);
    f("mime_type", self.mime_type);
    f("modified_at", as_timestamp(self.modified_at));
    f("created_at", as_timestamp(self.created_at));
    f("updated_at", as_timestamp(self.updated_at));
    f("deleted_at", as_timestamp(self.deleted_at));
    f("created_by_device_id", self.created_by_device_id);
    f("updated_by_device_id", self.updated_by_device_id);
  }
  friend bool operator==(const Node&, const Node&) = default;
};

struct Version {
  Uuid id;
  Uuid node_id;
  std::uint32_t seq = 0;
  std::uint64_t size_bytes = 0;
  ContentHash content_hash{};
  std::optional<Uuid> created_by_device_id;
  Micros created_at = 0;
  std::optional<Micros> expires_at;  // none: does not expire
  // Absent or null: none; [] an empty manifest. Callers that need the chunks tell them apart.
  std::optional<std::vector<ChunkManifestEntry>> manifest;

  static constexpr std::string_view kJsonName = "Version";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("id", self.id);
    f("node_id", self.node_id);
    f("seq", self.seq);
    f("size_bytes", self.size_bytes);
    f("content_hash", self.content_hash);
    f("created_by_device_id", self.created_by_device_id);
    f("created_at", as_timestamp(self.created_at));
    f("expires_at", as_timestamp(self.expires_at));
    f("manifest", self.manifest);
  }
  friend bool operator==(const Version&, const Version&) = default;
};

// GET /nodes/{id}.
struct NodeDetail {
  Node node;
  std::optional<Version> version;
  std::optional<std::string> chunk_grant;  // sent as "x-chunk-grant" by chunk fetches

  static constexpr std::string_view kJsonName = "NodeDetail";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("version", self.version);
    f("chunk_grant", self.chunk_grant);
  }
};

// POST /nodes.
struct CreateNodeResponse {
  Node node;
  std::optional<Version> version;
  std::uint64_t changelog_seq = 0;

  static constexpr std::string_view kJsonName = "CreateNodeResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("version", self.version);
    f("changelog_seq", self.changelog_seq);
  }
};

// POST /nodes/{id}/commit: the version is required here.
struct CommitResponse {
  Node node;
  Version version;
  std::uint64_t changelog_seq = 0;

  static constexpr std::string_view kJsonName = "CommitResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("version", self.version);
    f("changelog_seq", self.changelog_seq);
  }
};

// PATCH /nodes/{id}, DELETE /nodes/{id}, POST /nodes/{id}/restore.
struct NodeMutationResponse {
  Node node;
  std::uint64_t changelog_seq = 0;

  static constexpr std::string_view kJsonName = "NodeMutationResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("node", self.node);
    f("changelog_seq", self.changelog_seq);
  }
};

// POST /chunks/check.
struct ChunkCheckResponse {
  std::vector<ContentHash> missing;  // in the server's order

  static constexpr std::string_view kJsonName = "ChunkCheckResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("missing", self.missing);
  }
};

// A Node at the reader's position (inside a larger answer).
bool deserialize_node(ValueReader& r, Node& out);
// A Node out of an already parsed value: the `existing_node` or `current_node` member of an
// error's details. Messages carry no position.
Result<Node> node_from_json_value(const nlohmann::json& value);
// A Version at the reader's position; the optional form reads null as none.
bool deserialize_version(ValueReader& r, Version& out);
bool deserialize_version(ValueReader& r, std::optional<Version>& out);
// A JSON array of hash texts, in array order; one bad element fails the whole list.
bool deserialize_hash_list(ValueReader& r, std::vector<ContentHash>& out);

}  // namespace zimbrel::core::wire
