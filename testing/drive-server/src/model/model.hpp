// The in-memory model of the test drive server: accounts, devices, device-code flows, spaces
// with their members, change logs and snippet feeds, nodes with versions, chunks and grants.
// Not thread-safe: the owner serialises every call (ServerState holds its mutex).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "fault.hpp"
#include "server_types.hpp"
#include "wire/api_error.hpp"
#include "wire/records_json.hpp"
#include "wire/text_forms.hpp"

namespace zimbrel::testing::drive_server {

// Refusals travel as values, not exceptions: test the result before reading it, since the error
// side holds an ApiError instead of a T.
template <class T>
using Outcome = std::expected<T, ApiError>;

// Who asks: a device of a user over HTTP, or the test itself (no user: every space is open).
struct Actor {
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
};

// The answer of a write, and whether the model changed (only such answers are replayed for a
// repeated idempotency key).
struct WriteAnswer {
  int status = 200;
  Json body;
  bool changed = false;
};

// One shape serves folders and files, which is why the content members at the end are optional.
struct CreateRequest {
  std::string space_id;
  std::string parent_id;
  std::string name;
  bool folder = false;
  std::int64_t modified_at = 0;
  std::optional<std::uint64_t> size;
  std::optional<std::string> content_hash;
  std::optional<std::vector<ManifestEntry>> manifest;
};

struct CommitRequest {
  std::int64_t modified_at = 0;
  std::uint64_t size = 0;
  std::string content_hash;
  std::vector<ManifestEntry> manifest;
  std::optional<std::string> base_version_id;
};

struct LoginRequest {
  std::string email;
  std::string password;
  std::optional<std::string> totp;
  std::string device_name;
  std::string platform;
  std::string client_version;
};

// A message or a close for the websockets of some devices.
struct Push {
  std::vector<std::string> device_ids;
  std::string text;
  std::optional<std::uint16_t> close_code;  // set: close with it instead of sending text
};

// 8,388,608 bytes. The product is computed as int before it is widened, so a limit of 2 GiB or
// more would need a 64-bit operand.
inline constexpr std::uint64_t kMaxChunkSize = 8 * 1024 * 1024;

// A chunk upload's bytes, copied to be kept, and their BLAKE3 hash. Hashing and copying are the
// costly part of an upload, so the server makes this before it takes the model's lock.
struct ChunkBody {
  // The view has to stay valid only during construction, as the bytes are copied.
  explicit ChunkBody(std::string_view data);
  // Shared and immutable, so the chunk table and a download in progress can hold the same bytes
  // without another copy.
  std::shared_ptr<const std::string> bytes;
  std::string hash;  // of *bytes
};
inline constexpr std::size_t kMaxCheckHashes = 1000;

// Tables keyed by string ids hold the state, and records name each other by id rather than by
// pointer, so a change to one record may need matching changes in several tables. Messages for
// websockets are not sent from here: they gather in a queue that the owner empties with
// take_pushes().
class Model {
 public:
  explicit Model(const Options& options);

  // ---- settings and clock
  std::int64_t now() const;
  void set_now(std::optional<std::int64_t> micros) { pinned_now_ = micros; }
  void set_base_url(std::string url) { base_url_ = std::move(url); }
  // A reference into the model: a later set_limits() changes what it shows, so copy it if it is
  // needed after the lock is released.
  const ServerLimits& limits() const { return limits_; }
  void set_limits(const ServerLimits& limits) { limits_ = limits; }
  void set_page_caps(const PageCaps& caps) { caps_ = caps; }
  // A grant is valid only while it has an entry here, so clearing the table refuses all earlier
  // ones without touching versions or chunks.
  void invalidate_grants() { grants_.clear(); }
  // Leaves the queue empty, so each push is handed out once; a caller that discards the result
  // loses those messages.
  std::vector<Push> take_pushes() { return std::exchange(pushes_, {}); }

  // ---- accounts, devices, device-code flows (model_accounts.cpp)
  Outcome<UserInfo> add_user(const std::string& email, const std::string& password,
                             std::optional<std::string> totp);
  Outcome<DeviceInfo> add_device(const std::string& user_id, const std::string& name,
                                 const std::string& platform, const std::string& client_version);
  Outcome<WriteAnswer> login(const LoginRequest& request);
  // The device of a bearer token: 401 UNAUTHORIZED unknown, 401 DEVICE_REVOKED revoked.
  Outcome<DeviceInfo> authenticate(std::string_view token) const;
  void unlink(const std::string& device_id);
  Outcome<void> revoke(const std::string& device_id, RevokeNotice notice);
  WriteAnswer start_flow(const std::string& device_name, const std::string& platform,
                         const std::string& client_version);
  Outcome<Json> poll_flow(const std::string& device_code);
  Outcome<DeviceInfo> approve_flow(const std::string& user_code, const std::string& user_id);
  // The caller supplies the final status, so one method can end a flow as denied or as expired.
  Outcome<void> end_flow(const std::string& user_code, const std::string& status);
  std::vector<DeviceInfo> devices() const;
  std::vector<DeviceFlowInfo> flows() const;
  std::optional<UserInfo> user(const std::string& user_id) const;

  // ---- spaces (model_spaces.cpp)
  Outcome<SpaceInfo> add_space(SpaceKind kind, const std::string& name,
                               std::optional<std::uint64_t> quota_limit,
                               std::optional<std::string> owner_user_id);
  Outcome<void> set_member(const std::string& space_id, const std::string& user_id,
                           Permission permission);
  Outcome<void> remove_member(const std::string& space_id, const std::string& user_id);
  Outcome<void> set_quota(const std::string& space_id, std::optional<std::uint64_t> limit);
  Outcome<void> require_snapshot(const std::string& space_id);
  Outcome<void> reset_snippets(const std::string& space_id);
  std::optional<SpaceInfo> space(const std::string& space_id) const;
  std::vector<SpaceInfo> spaces() const;
  Json spaces_json(const std::string& user_id) const;

  // ---- nodes (model_nodes.cpp)
  Outcome<Json> node_detail(const Actor& actor, const std::string& node_id);
  Outcome<WriteAnswer> create_node(const Actor& actor, const CreateRequest& request);
  // The name comes before the parent here, while DriveServer::move_node takes the parent first.
  // Both are optional strings, so swapped arguments still compile.
  Outcome<WriteAnswer> move_node(const Actor& actor, const std::string& node_id,
                                 std::optional<std::string> name,
                                 std::optional<std::string> parent_id);
  Outcome<WriteAnswer> delete_node(const Actor& actor, const std::string& node_id);
  Outcome<WriteAnswer> restore_node(const Actor& actor, const std::string& node_id);
  Outcome<void> purge_node(const std::string& node_id);
  // Returns a copy, which stays valid but goes stale when the node changes later.
  std::optional<NodeInfo> node(const std::string& node_id) const;
  std::optional<NodeInfo> find(const std::string& space_id, std::string_view path) const;
  std::vector<NodeInfo> children(const std::string& folder_id) const;

  // ---- content: commits, chunks, grants (model_content.cpp)
  Outcome<WriteAnswer> commit(const Actor& actor, const std::string& node_id,
                              const CommitRequest& request);
  Outcome<Json> check_chunks(const std::vector<std::string>& hashes) const;
  // `hash` is what the request names and `body.hash` is what its bytes really hash to; the two
  // arrive separately so that they can be compared.
  Outcome<WriteAnswer> put_chunk(const std::string& hash, const ChunkBody& body);
  // The returned pointer keeps the bytes alive, so an answer can still be sent after the lock is
  // released, even if drop_chunk() removes the entry meanwhile.
  Outcome<std::shared_ptr<const std::string>> get_chunk(const Actor& actor, const std::string& hash,
                                                        const std::string& grant) const;
  // Stores `content` as fixed-size chunks and returns its manifest.
  std::vector<ManifestEntry> store_content(std::string_view content, std::uint32_t chunk_size);
  std::vector<VersionInfo> versions(const std::string& node_id) const;
  std::optional<std::string> content(const std::string& node_id) const;
  std::optional<std::string> chunk(const std::string& hash) const;
  // Counts distinct hashes: content stored twice under the same hash counts once.
  std::size_t chunk_count() const { return chunks_.size(); }
  // Versions whose manifests name the hash stay as they are. An unknown hash is ignored.
  void drop_chunk(const std::string& hash) { chunks_.erase(hash); }

  // ---- feeds: change log, tree snapshots, index snippets, search (model_feeds.cpp)
  Outcome<Json> changes_page(const Actor& actor, const std::string& space_id, std::uint64_t cursor,
                             std::uint64_t limit) const;
  // Not const, unlike the other feed pages: paging relies on snapshots kept in the model between
  // requests.
  Outcome<Json> tree_page(const Actor& actor, const std::string& space_id,
                          const std::optional<std::string>& page_token, std::uint64_t limit);
  Outcome<Json> snippets_page(const Actor& actor, const std::string& space_id, std::uint64_t since,
                              std::uint64_t limit) const;
  Outcome<Json> search(const Actor& actor, const std::string& query,
                       const std::optional<std::string>& space_id, std::uint64_t limit) const;
  Outcome<void> add_snippet(const std::string& space_id, const std::string& node_id,
                            const std::string& summary, bool deleted);
  std::vector<ChangeInfo> changes(const std::string& space_id, std::uint64_t after) const;
  std::vector<IndexSnippetInfo> snippets(const std::string& space_id) const;

 private:
  // `info` is the part that can be handed out; the members beside it stay inside the model. The
  // other records below are split the same way.
  struct User {
    UserInfo info;
    std::string password;
    std::optional<std::string> totp;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> last_login_at;
  };
  struct Device {
    DeviceInfo info;
  };
  struct Flow {
    DeviceFlowInfo info;
    std::string client_version;
    std::optional<Json> login;
  };
  struct Space {
    SpaceInfo info;
    std::map<std::string, Permission> members;  // user id -> permission
    std::vector<ChangeInfo> changes;            // seq ascending
    // Change-feed cursors below this need a snapshot: with a horizon of 7, cursor 6 is refused and
    // 7 is served. Zero refuses none, as cursors are unsigned.
    std::uint64_t snapshot_horizon = 0;
    // The fixed offset lets a reader jump straight to its place: after seq 3 the next snippet is
    // snippets[3], whose seq is 4. Removing an entry or skipping a number would break this.
    std::vector<IndexSnippetInfo> snippets;                       // snippets[i].seq == i + 1
    // An index rather than a pointer, because growing the vector may move its elements.
    std::unordered_map<std::string, std::size_t> latest_snippet;  // node id -> index
    std::uint64_t snippet_seq = 0;
    std::uint64_t snippet_horizon = 0;
  };
  struct Node {
    NodeInfo info;
    // Code that lists live children must filter these. Deleted ones stay so that a restore or
    // purge of the folder can still reach them.
    std::vector<std::string> children;                        // every child, deleted ones too
    // A deleted child gives up its name, so `children` may hold several nodes called "a.txt" while
    // at most one is live. A restore therefore has to check that the name is still free.
    std::unordered_map<std::string, std::string> live_names;  // name -> live child id
    // Tells nodes taken along from those deleted on their own. If a.txt is deleted first and its
    // folder later, only the remaining children name the folder here, so restoring it need not
    // revive a.txt.
    std::optional<std::string> deleted_with;  // the folder whose delete took this node along
    // Ids into versions_, so the last one is the newest.
    std::vector<std::string> versions;        // oldest first
  };
  struct Grant {
    std::string version_id;
    std::optional<std::string> user_id;
    // Compared on the model's clock, so pinning the time with set_now() also decides when a grant
    // expires.
    std::int64_t expires_at = 0;
  };
  // Holds copies of the nodes, so the pages of one listing agree with each other even when the
  // model changes between requests.
  struct TreeSnapshot {
    std::string space_id;
    std::uint64_t seq = 0;
    std::vector<NodeInfo> nodes;
  };

  // model_spaces.cpp
  Outcome<Space*> space_for(const Actor& actor, const std::string& space_id);
  Outcome<const Space*> space_for(const Actor& actor, const std::string& space_id) const;
  // Goes further than space_for(): membership is not enough, the permission must allow writing
  // too.
  Outcome<Space*> writable_space(const Actor& actor, const std::string& space_id);
  std::uint64_t log_change(Space& space, const std::string& op, const NodeInfo& node);
  std::vector<std::string> member_devices(const Space& space) const;
  std::vector<std::string> user_devices(const std::string& user_id) const;
  void push_text(std::vector<std::string> devices, Json message);

  // model_nodes.cpp
  Outcome<Node*> live_node(const Actor& actor, const std::string& node_id);
  NodeInfo& insert_node(NodeInfo info);
  // Guards moves: a folder put below itself would form a cycle cut off from the root.
  bool is_within(const std::string& node_id, const std::string& ancestor_id) const;
  // `at` is passed in so that a whole subtree can carry one deletion time; `with` is the value for
  // Node::deleted_with.
  void mark_deleted(Node& node, std::int64_t at, const std::optional<std::string>& with,
                    Space& space);
  void mark_restored(Node& node, Space& space);
  // Takes an id because the entry itself leaves nodes_. Pointers and references to nodes of the
  // subtree are dead afterwards.
  void erase_subtree(const std::string& node_id, Space& space);
  Json existing_node_details(const std::string& node_id) const;

  // model_content.cpp
  Outcome<void> check_content(const std::string& node_name, std::uint64_t size,
                              const std::string& content_hash,
                              const std::vector<ManifestEntry>& manifest, const Space& space,
                              std::uint64_t replaced_size) const;
  VersionInfo& add_version(Node& node, const Actor& actor, std::uint64_t size,
                           const std::string& content_hash, std::vector<ManifestEntry> manifest);
  void auto_snippet(Space& space, const Node& node, bool deleted);
  // Has to give the new entry the seq that follows from its index, or the rule on Space::snippets
  // no longer holds.
  void append_snippet(Space& space, const std::string& node_id, std::string summary, bool deleted);
  // The returned string is the key in grants_, tied there to the version and to the actor's user,
  // if it has one.
  std::string issue_grant(const Actor& actor, const std::string& version_id);

  Json user_json(const User& user) const;
  Json server_info_json() const;
  Json login_json(const Device& device) const;

  // Mutable so that const methods can draw ids too. Const calls may therefore change state and
  // need the owner's lock like the others.
  mutable IdSource ids_;
  std::optional<std::int64_t> pinned_now_;
  std::string base_url_;
  ServerLimits limits_;
  PageCaps caps_;
  // Microseconds like now(), so it can be added to a timestamp directly; 15 minutes are
  // 900,000,000.
  std::int64_t grant_lifetime_micros_;
  std::int64_t flow_lifetime_micros_;
  std::uint32_t flow_interval_;
  bool auto_snippets_;
  std::string org_id_;

  std::map<std::string, User> users_;
  std::map<std::string, Device> devices_;
  // Gives only the id, and whether the device is revoked is looked up in devices_. A revoked
  // device's token must stay here, or it would be answered as unknown instead of DEVICE_REVOKED.
  std::unordered_map<std::string, std::string> tokens_;  // token -> device id
  // Kept in starting order. Adding a flow may move the others, so hold no pointer to one across
  // that.
  std::vector<Flow> flows_;
  std::map<std::string, Space> spaces_;
  // spaces_ sorts by id, so the listing order is kept separately; a new space has to be entered in
  // both.
  std::vector<std::string> space_order_;
  std::unordered_map<std::string, Node> nodes_;
  std::unordered_map<std::string, VersionInfo> versions_;
  // Keyed by hash, so versions with equal chunks share one copy and dropping it affects all of
  // them.
  std::unordered_map<std::string, std::shared_ptr<const std::string>> chunks_;
  std::unordered_map<std::string, Grant> grants_;
  // Ordered by number, so with numbers handed out upwards the oldest snapshot comes first.
  std::map<std::uint64_t, TreeSnapshot> snapshots_;
  std::uint64_t next_snapshot_ = 1;
  std::vector<Push> pushes_;
};

}  // namespace zimbrel::testing::drive_server
