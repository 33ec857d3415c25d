#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "events/conflict_row.hpp"
#include "events/status_snapshot.hpp"
#include "store/item.hpp"
#include "values/connection_id.hpp"
#include "values/uuid.hpp"

namespace zimbrel::core::events {

// What kind of problem a problem report is about.
enum class ProblemKind : std::uint8_t {
  DeviceRevoked = 0,
  Unauthorized = 1,
  QuotaExceeded = 2,
  FileTooLarge = 3,
  ReadOnly = 4,
  ItemFailed = 5,
  Preserved = 6,
  Protected = 7,
  Offline = 8,
  Other = 9,
};

// "DeviceRevoked", "Unauthorized", ... "Other".
std::string_view fmt_problem_kind(ProblemKind kind);

// A content transfer advanced.
struct TransferProgress {
  std::int64_t item_id = 0;
  std::uint64_t done = 0;      // bytes
  std::uint64_t total = 0;     // bytes
  std::uint8_t direction = 0;  // 0 upload, 1 download

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// A space became available and its local root was created.
struct SpaceNotice {
  std::string name;       // as the server gives it
  std::string local_dir;  // relative to the sync root
  Uuid space_id;
  std::int64_t root_item_id = 0;
  bool read_only = false;  // the space's permission is Read
  std::uint8_t kind = 0;   // as stored in spaces.kind

  friend bool operator==(const SpaceNotice&, const SpaceNotice&) = default;
};

// One search index snippet, matched to the local item of its node when there is one.
struct IndexSnippetEvent {
  Uuid node_id;
  std::optional<std::int64_t> item_id;
  std::optional<std::string> name;  // present exactly when item_id is
  std::string summary;
  bool deleted = false;

  friend bool operator==(const IndexSnippetEvent&, const IndexSnippetEvent&) = default;
};

// The client's receiver of the core's events. Operations may be called from any thread, also
// several at once, and always outside every lock of the core; arguments are borrowed for the
// call. Reach it through an EventSinkHolder.
class EventSink {
 public:
  virtual ~EventSink() = default;

  virtual void item_changed(const ConnectionId& connection, const store::Item& item) = 0;
  virtual void item_removed(const ConnectionId& connection, std::int64_t item_id,
                            const std::optional<Uuid>& node_id) = 0;
  virtual void item_downloaded(const ConnectionId& connection, const store::Item& item) = 0;
  virtual void transfer_progress(const ConnectionId& connection,
                                 const TransferProgress& progress) = 0;
  virtual void conflict_recorded(const ConnectionId& connection, const ConflictRow& conflict) = 0;
  virtual void problem(const ConnectionId& connection, ProblemKind kind,
                       std::string_view message) = 0;
  virtual void space_added(const ConnectionId& connection, const SpaceNotice& space) = 0;
  // The space as it was before it went: its notice as space_added gave it.
  virtual void space_removed(const ConnectionId& connection, const SpaceNotice& space) = 0;
  // One non-empty page of snippets, in page order.
  virtual void index_snippets(const ConnectionId& connection,
                              std::span<const IndexSnippetEvent> snippets) = 0;
  // The snippets of the space are read again from position 0; what the client holds is stale.
  virtual void index_reset(const ConnectionId& connection, const Uuid& space_id) = 0;
  virtual void status_changed(const ConnectionId& connection, const StatusSnapshot& status) = 0;
};

// The sink in place until the client installs its own: ignores everything. A sink that wants
// only some events derives from it.
class NullEventSink : public EventSink {
 public:
  void item_changed(const ConnectionId&, const store::Item&) override {}
  void item_removed(const ConnectionId&, std::int64_t, const std::optional<Uuid>&) override {}
  void item_downloaded(const ConnectionId&, const store::Item&) override {}
  void transfer_progress(const ConnectionId&, const TransferProgress&) override {}
  void conflict_recorded(const ConnectionId&, const ConflictRow&) override {}
  void problem(const ConnectionId&, ProblemKind, std::string_view) override {}
  void space_added(const ConnectionId&, const SpaceNotice&) override {}
  void space_removed(const ConnectionId&, const SpaceNotice&) override {}
  void index_snippets(const ConnectionId&, std::span<const IndexSnippetEvent>) override {}
  void index_reset(const ConnectionId&, const Uuid&) override {}
  void status_changed(const ConnectionId&, const StatusSnapshot&) override {}
};

}  // namespace zimbrel::core::events
