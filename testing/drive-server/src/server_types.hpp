// Records of the test drive server's model as tests see them. Ids are hyphenated lower-case UUID
// text, hashes 64 lower-case hex digits (BLAKE3), times microseconds since 1970-01-01T00:00:00Z.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zimbrel::testing::drive_server {

enum class Permission { Read, Write };
enum class SpaceKind { Personal, Team, Shared };

struct ManifestEntry {
  std::string hash;
  std::uint32_t size = 0;
  std::uint64_t offset = 0;
  bool operator==(const ManifestEntry&) const = default;
};

struct NodeInfo {
  std::string id;
  std::string space_id;
  std::optional<std::string> parent_id;  // none for a space's root folder
  std::string name;
  bool folder = false;
  std::optional<std::string> current_version_id;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> content_hash;
  std::optional<std::string> mime_type;
  std::int64_t modified_at = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> deleted_at;
  std::optional<std::string> created_by_device_id;
  std::optional<std::string> updated_by_device_id;
  bool operator==(const NodeInfo&) const = default;
};

struct VersionInfo {
  std::string id;
  std::string node_id;
  std::uint32_t seq = 0;
  std::uint64_t size_bytes = 0;
  std::string content_hash;
  std::optional<std::string> created_by_device_id;
  std::int64_t created_at = 0;
  std::vector<ManifestEntry> manifest;
};

// One entry of a space's change log; `node` is the node as it was right after the change.
struct ChangeInfo {
  std::uint64_t seq = 0;
  std::string op;  // "create", "update", "move", "rename", "delete", "restore", "purge"
  NodeInfo node;
};

struct SpaceInfo {
  std::string id;
  SpaceKind kind = SpaceKind::Team;
  std::string name;
  std::string root_node_id;
  std::uint64_t changelog_seq = 0;
  std::optional<std::uint64_t> quota_limit;
  std::uint64_t quota_used = 0;  // bytes of the current versions of the live files
  std::optional<std::string> owner_user_id;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct UserInfo {
  std::string id;
  std::string email;
  std::string display_name;
  std::string personal_space_id;
  bool totp_enabled = false;
};

struct DeviceInfo {
  std::string id;
  std::string user_id;
  std::string name;
  std::string platform;
  std::string client_version;
  std::string token;  // the bearer token: "Authorization: Bearer {token}"
  bool revoked = false;
};

struct DeviceFlowInfo {
  std::string device_code;
  std::string user_code;  // "ABCD-1234"
  std::string device_name;
  std::string platform;
  std::string status;  // "pending", "approved", "denied", "expired"
  std::int64_t expires_at = 0;
  std::optional<std::string> device_id;  // the linked device once approved
};

struct IndexSnippetInfo {
  std::string node_id;
  std::uint64_t seq = 0;
  std::string summary;
  bool deleted = false;
};

// One HTTP request as it arrived (the websocket upgrade included), in arrival order.
struct RecordedRequest {
  std::uint64_t seq = 0;
  std::string method;
  std::string
      target;  // path with query, as sent: "/api/v1/spaces/{id}/changes?cursor=0&limit=1000"
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;
  int status = 0;  // status of the answer; 0 while unanswered or when the connection was dropped

  // Value of the first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // target without the query
};

// What the server has received since it started: requests, chunk uploads and body bytes.
struct Traffic {
  std::uint64_t requests = 0;
  std::uint64_t chunk_puts = 0;
  std::uint64_t chunk_bytes = 0;  // bodies of PUT /chunks/{hash}
  std::uint64_t json_bytes = 0;   // bodies of every other request
};

// Chunk parameters and limits that the server information announces.
struct ServerLimits {
  std::uint32_t chunk_min = 262144;
  std::uint32_t chunk_avg = 1048576;
  std::uint32_t chunk_max = 4194304;
  std::uint64_t max_file_size = 10ull << 30;
};

// Largest pages the server answers with; a request's `limit` below these wins.
struct PageCaps {
  std::size_t changes = 1000;
  std::size_t tree = 5000;
  std::size_t snippets = 1000;
  std::size_t search = 50;
};

struct TlsOptions {
  std::string host = "localhost";  // the host of base_url(); the certificate must name it
  std::string cert_pem;            // e.g. TestCertificates::server_cert_pem
  std::string key_pem;
};

struct Options {
  std::uint16_t port = 0;  // 0: a free port
  std::optional<TlsOptions> tls;
  ServerLimits limits;
  PageCaps page_caps;
  std::chrono::seconds grant_lifetime{3600};
  std::chrono::seconds device_flow_lifetime{600};
  std::uint32_t device_flow_interval = 5;  // interval_seconds of a device-flow start
  // JSON "ping" messages on authenticated websockets; zero sends none.
  std::chrono::milliseconds ws_ping_interval{25000};
  // Each file create and commit adds an index snippet (the text's start, or the name), each
  // delete a deleted one.
  bool auto_index_snippets = true;
  bool record_requests = true;
  // Threads serving the connections; 0: as many as the machine has, at most 4. Each connection
  // is served on one of them whatever the count; 1 also orders the connections' turns.
  std::size_t threads = 0;
};

}  // namespace zimbrel::testing::drive_server
