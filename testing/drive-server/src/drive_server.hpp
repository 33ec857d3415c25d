// The test drive server: the server side of the drive API (/api/v1/... and the websocket
// /api/v1/events) over an in-memory model, on 127.0.0.1, for tests and manual runs.
//
//   DriveServer server;                       // listening on a free port
//   auto user = server.add_user("ann@example.com", "secret");
//   auto device = server.add_device(user.id);  // token without a login
//   auto space = server.space(user.personal_space_id);
//   server.create_file(space->root_node_id, "a.txt", "hello");
//   server.add_fault({.method = "POST", .path = "/nodes/*/commit",
//                     .fault = Fault::error(503, "UNAVAILABLE")});
//   ... client against server.base_url() with device.token ...
//   auto file = server.find(space->id, "a.txt");
//
// Every operation is thread-safe. Set-up and mutations throw std::invalid_argument for unknown
// ids and for changes the model refuses (the message says why); reads return none instead.
// Model changes made here push "space_changed" and friends to websockets like HTTP ones do.
//
// It is strict where the client must be: request bodies with unknown, repeated or mistyped
// members, timestamps other than "YYYY-MM-DDTHH:MM:SS.ffffffZ", upper-case ids, query values
// that are not percent-encoded, unknown query parameters, and a body or Content-Type on GET,
// DELETE or restore are 400 VALIDATION_ERROR. Its error statuses: 401 UNAUTHORIZED,
// DEVICE_REVOKED, TOTP_REQUIRED, TOTP_INVALID; 403 FORBIDDEN (not a member), READ_ONLY_SPACE,
// CHUNK_GRANT_INVALID; 404 NOT_FOUND; 409 NAME_TAKEN (details.existing_node), CONFLICT
// (details.current_node, current_version_id); 410 SNAPSHOT_REQUIRED; 413 FILE_TOO_LARGE,
// QUOTA_EXCEEDED; 415 on a wrong Content-Type; 422 IDEMPOTENCY_KEY_REUSED (a key sent again
// with another request); 503 CHUNK_UNAVAILABLE. A commit or create that lacks chunks is 400
// VALIDATION_ERROR with details.missing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"
#include "server_types.hpp"

namespace zimbrel::testing::drive_server {

// Who made a change done through the test API, and how.
struct EditOptions {
  std::optional<std::string> device_id;     // created_by/updated_by; none: no device
  std::optional<std::int64_t> modified_at;  // none: the server's now
  std::uint32_t chunk_size = 0;             // fixed-size chunks of new content; 0: chunk_avg
};

class DriveServer {
 public:
  // Starts listening and serving on its own threads (Options::threads). Throws
  // std::runtime_error when it cannot.
  explicit DriveServer(Options options = {});
  // Closes every connection and stops.
  ~DriveServer();
  DriveServer(const DriveServer&) = delete;
  DriveServer& operator=(const DriveServer&) = delete;

  // "http://127.0.0.1:PORT", or "https://{tls host}:PORT"; no path.
  std::string base_url() const;
  std::uint16_t port() const;

  // ---- accounts and devices
  // A user with a personal space (write permission, no quota) named "Personal".
  UserInfo add_user(const std::string& email, const std::string& password,
                    std::optional<std::string> totp = {});
  // Links a device to a user without a login; its token authorises HTTP and the websocket.
  DeviceInfo add_device(const std::string& user_id, const std::string& name = "test device");
  // Revoked devices get 401 DEVICE_REVOKED; their websockets are told as `notice` says.
  void revoke_device(const std::string& device_id, RevokeNotice notice = RevokeNotice::CloseCode);
  std::vector<DeviceInfo> devices() const;
  std::vector<DeviceFlowInfo> device_flows() const;  // started flows, oldest first
  // Approves a pending flow for a user: the next poll hands out a new device's login.
  DeviceInfo approve_device_flow(const std::string& user_code, const std::string& user_id);
  void deny_device_flow(const std::string& user_code);
  void expire_device_flow(const std::string& user_code);

  // ---- spaces and membership (membership changes are pushed to the user's websockets)
  SpaceInfo add_space(SpaceKind kind, const std::string& name,
                      std::optional<std::uint64_t> quota_limit = {});
  // Adds the user to the space ("space_added") or changes the permission ("membership_changed").
  void set_member(const std::string& space_id, const std::string& user_id, Permission permission);
  void remove_member(const std::string& space_id, const std::string& user_id);  // "space_removed"
  void set_quota(const std::string& space_id, std::optional<std::uint64_t> limit);
  // Change-feed requests from below the current position answer snapshot_required.
  void require_snapshot(const std::string& space_id);
  std::optional<SpaceInfo> space(const std::string& space_id) const;
  std::vector<SpaceInfo> spaces() const;

  // ---- nodes, as another device or the server itself would change them
  NodeInfo create_folder(const std::string& parent_id, const std::string& name,
                         const EditOptions& how = {});
  NodeInfo create_file(const std::string& parent_id, const std::string& name,
                       std::string_view content, const EditOptions& how = {});
  NodeInfo update_file(const std::string& node_id, std::string_view content,
                       const EditOptions& how = {});
  NodeInfo move_node(const std::string& node_id, std::optional<std::string> new_parent_id,
                     std::optional<std::string> new_name, const EditOptions& how = {});
  NodeInfo delete_node(const std::string& node_id, const EditOptions& how = {});
  NodeInfo restore_node(const std::string& node_id, const EditOptions& how = {});
  void purge_node(const std::string& node_id);  // gone for good: op "purge"

  // ---- reads of the model
  std::optional<NodeInfo> node(const std::string& node_id) const;
  // The live node at a "/"-separated path below the space's root ("" is the root).
  std::optional<NodeInfo> find(const std::string& space_id, std::string_view path) const;
  std::vector<NodeInfo> children(const std::string& folder_id) const;    // live ones, by name
  std::vector<VersionInfo> versions(const std::string& node_id) const;   // oldest first
  std::optional<std::string> content(const std::string& node_id) const;  // current version
  std::optional<std::string> chunk(const std::string& hash) const;
  std::size_t chunk_count() const;
  void drop_chunk(const std::string& hash);  // downloads of it fail with CHUNK_UNAVAILABLE
  std::vector<ChangeInfo> changes(const std::string& space_id, std::uint64_t after = 0) const;
  std::vector<IndexSnippetInfo> index_snippets(const std::string& space_id) const;
  void add_index_snippet(const std::string& space_id, const std::string& node_id,
                         const std::string& summary, bool deleted = false);
  // Snippet requests from below the current position answer SNAPSHOT_REQUIRED.
  void reset_index_snippets(const std::string& space_id);
  // Every chunk grant handed out so far is refused from now on (CHUNK_GRANT_INVALID).
  void invalidate_chunk_grants();
  void set_page_caps(PageCaps caps);
  void set_limits(ServerLimits limits);  // what later logins announce, and max_file_size
  // Pins the server's wall clock (timestamps, grant and device-flow expiry); none: real time.
  void set_now(std::optional<std::int64_t> micros);
  std::int64_t now() const;

  // ---- HTTP faults and the request log
  int add_fault(FaultRule rule);  // returns the rule's id
  // Removing a rule, or every rule, also releases the requests a hold rule keeps.
  void remove_fault(int rule_id);
  void clear_faults();
  int fault_hits(int rule_id) const;  // requests the rule has damaged (or held)
  // Ends a hold rule (Fault::hold): the requests it keeps are answered now, later ones are not
  // held. Returns how many requests it held.
  int release_fault(int rule_id);
  std::vector<RecordedRequest> requests() const;
  // Requests matching a method ("" any) and a path pattern as FaultRule::path has it.
  std::vector<RecordedRequest> requests(const std::string& method, const std::string& path) const;
  void clear_requests();
  // Counted since the start, also when requests are not recorded.
  Traffic traffic() const;

  // ---- websocket
  void add_ws_fault(WsFaultRule rule);
  void clear_ws_faults();
  void set_ws_ping_interval(std::chrono::milliseconds interval);  // zero: no JSON pings
  std::vector<WsConnectionInfo> ws_connections() const;
  std::vector<WsEvent> ws_events() const;
  // These queue on the addressed websockets and return; frames go out in call order.
  void ws_send_text(const std::string& text, const WsTarget& target = {});
  void ws_send_frame(const WsFrame& frame, const WsTarget& target = {});
  void ws_close(std::uint16_t code, const WsTarget& target = {});
  void ws_drop(const WsTarget& target = {});  // TCP closed without a close frame

  // Waits until `ready` holds, re-checking whenever a request or websocket event arrived and
  // at least every 50 ms. False when `timeout` passed first. A failure bound, not a timing check.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Shorthand: waits until `count` websockets are authenticated ("auth_ok" sent).
  bool wait_for_ws_auth(std::size_t count = 1,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zimbrel::testing::drive_server
