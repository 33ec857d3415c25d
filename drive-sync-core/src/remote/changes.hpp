#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "remote/client.hpp"
#include "values/core_error.hpp"
#include "values/uuid.hpp"
#include "wire/json_codec.hpp"
#include "wire/node_records.hpp"

namespace zimbrel::core::remote {

// What happened to a node in a space's change log. Any text the client does not know (the
// upper-case form of a known one included) is Unknown, never an error.
enum class ChangeOp : std::uint8_t {
  Create = 0,
  Update = 1,
  Move = 2,
  Rename = 3,
  Delete = 4,
  Restore = 5,
  Purge = 6,
  Unknown = 7,
};

}  // namespace zimbrel::core::remote

namespace zimbrel::core::wire {

inline constexpr EnumTable<remote::ChangeOp, 7> kChangeOpNames{
    "enum ChangeOp",
    {{{"create", remote::ChangeOp::Create},
      {"update", remote::ChangeOp::Update},
      {"move", remote::ChangeOp::Move},
      {"rename", remote::ChangeOp::Rename},
      {"delete", remote::ChangeOp::Delete},
      {"restore", remote::ChangeOp::Restore},
      {"purge", remote::ChangeOp::Purge}}}};
template <>
struct Codec<remote::ChangeOp> : CatchAllEnumCodec<kChangeOpNames, remote::ChangeOp::Unknown> {};

}  // namespace zimbrel::core::wire

namespace zimbrel::core::remote {

// Pages asked for: the server keeps to them or not; the client does not check.
inline constexpr std::uint32_t kChangesPageLimit = 1000;
inline constexpr std::uint32_t kTreePageLimit = 5000;

// One entry of a space's change log; `node` is the node's state after the change, also for a
// deletion.
struct Change {
  std::uint64_t seq = 0;
  ChangeOp op = ChangeOp::Unknown;
  wire::Node node;

  static constexpr std::string_view kJsonName = "Change";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("seq", self.seq);
    f("op", self.op);
    f("node", self.node);
  }
  friend bool operator==(const Change&, const Change&) = default;
};

// GET /spaces/{id}/changes. Every member is required, both booleans included.
struct ChangesResponse {
  std::vector<Change> changes;    // after the cursor asked with, in change-log order
  std::uint64_t next_cursor = 0;  // to store once the page is applied
  bool has_more = false;
  bool snapshot_required = false;  // take a tree snapshot instead of applying this page

  static constexpr std::string_view kJsonName = "ChangesResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("changes", self.changes);
    f("next_cursor", self.next_cursor);
    f("has_more", self.has_more);
    f("snapshot_required", self.snapshot_required);
  }
  friend bool operator==(const ChangesResponse&, const ChangesResponse&) = default;
};

// GET /spaces/{id}/tree: one page of a snapshot.
struct TreeResponse {
  std::vector<wire::Node> nodes;
  // Absent or null on the last page; "" is a present token.
  std::optional<std::string> next_page_token;
  std::uint64_t changelog_seq = 0;  // where the snapshot stands in the change log

  static constexpr std::string_view kJsonName = "TreeResponse";
  template <class F, class Self>
  static void json_fields(F& f, Self& self) {
    f("nodes", self.nodes);
    f("next_page_token", self.next_page_token);
    f("changelog_seq", self.changelog_seq);
  }
  friend bool operator==(const TreeResponse&, const TreeResponse&) = default;
};

// "/spaces/{id}/changes?cursor={cursor}&limit=1000".
std::string changes_path(const Uuid& space_id, std::uint64_t cursor);
// "/spaces/{id}/tree?limit=5000", then "&page_token=" and the percent-encoded token when one
// is given.
std::string tree_page_path(const Uuid& space_id, const std::optional<std::string>& page_token);

// Authorised JSON GETs on the api gate with the pipeline's retries. Request failures come back
// unchanged (SNAPSHOT_REQUIRED included); an answer that does not decode fails whole with
// Protocol. The client must outlive the calls.
boost::asio::awaitable<Result<ChangesResponse>> get_changes(const RemoteClient& client,
                                                            const Uuid& space_id,
                                                            std::uint64_t cursor);
boost::asio::awaitable<Result<TreeResponse>> get_tree_page(const RemoteClient& client,
                                                           const Uuid& space_id,
                                                           std::optional<std::string> page_token);

}  // namespace zimbrel::core::remote
