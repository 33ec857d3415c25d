#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/account_requests.hpp"
#include "api/connection_summary.hpp"
#include "api/core_config.hpp"
#include "api/pending_flows.hpp"
#include "api/secret_store.hpp"
#include "api/session.hpp"
#include "events/conflict_row.hpp"
#include "events/event_sink.hpp"
#include "events/event_sink_holder.hpp"
#include "events/status_snapshot.hpp"
#include "policy/exclusions.hpp"
#include "search/search_result.hpp"
#include "store/item.hpp"
#include "values/connection_id.hpp"
#include "values/core_error.hpp"

namespace zimbrel::common {
class Clock;
class Runtime;
}  // namespace zimbrel::common

namespace zimbrel::core::scheduler {
struct TransferSlotPools;
}

namespace zimbrel::core::engine {
struct EngineHandle;
}

namespace zimbrel::core::api {

struct CoreSeams;

// The one object through which a client uses the core: it owns the runtime, the secret store,
// the adapter factory, the event-sink holder, the process's transfer slots and the registry of
// open connections. Public operations are blocking calls for ordinary threads, never for a
// thread of the runtime; they are safe to call from several threads at once.
//
// Operations on one connection look its Session up first (NotFound "connection {}") and then,
// except where said, fail with FileInUse once the session is closed.
class CoreApi {
 public:
  // Builds the object and opens a session for every connection under config.home; a connection
  // that fails to open has no session, its failure kept (open_failures). Fails with Io when the
  // "connections" folder cannot be read (other than missing).
  static Result<std::shared_ptr<CoreApi>> create(std::unique_ptr<common::Runtime> runtime,
                                                 CoreConfig config);
  // The same with test seams (api/core_seams.hpp).
  static Result<std::shared_ptr<CoreApi>> create(std::unique_ptr<common::Runtime> runtime,
                                                 CoreConfig config, const CoreSeams& seams);
  // shutdown_all_sessions(), then the rest, the runtime's threads last.
  ~CoreApi();
  CoreApi(const CoreApi&) = delete;
  CoreApi& operator=(const CoreApi&) = delete;

  // ---- the registry
  // The session of `id`, or NotFound "connection {}". The map's lock is held for the look-up only.
  Result<std::shared_ptr<Session>> get_session(const ConnectionId& id) const;
  // Puts `session` into the map and gives the session it replaced, for the caller to release.
  std::shared_ptr<Session> insert_session(const ConnectionId& id, std::shared_ptr<Session> session);
  // Takes the session of `id` out of the map and gives it (null when there was none), for
  // removal: the caller stops its engine, if any, and releases it.
  std::shared_ptr<Session> remove_session(const ConnectionId& id);
  // Empties the map, then stops every engine of this process one after another, each to its
  // end, outside the map's lock. A second call does nothing.
  void shutdown_all_sessions();
  // One summary per session, sorted by id; `mode` is read from the database now.
  std::vector<ConnectionSummary> list_connections() const;
  // The ids of list_connections, in its order, without its reads: for callers that need no
  // more, such as the daemon's tick.
  std::vector<ConnectionId> connection_ids() const;
  // The connections of the home folder that could not be opened, by id, each with its last
  // failure: kept until the connection opens (insert_session) or is forgotten.
  std::vector<std::pair<ConnectionId, CoreError>> open_failures() const;
  void note_open_failure(const ConnectionId& id, CoreError error);
  void forget_open_failure(const ConnectionId& id);
  // Why `root` cannot be the sync root of a connection here, if it cannot: it is, holds or lies
  // inside the sync root of another connection of the home folder (that of `except` left out),
  // open or not, or the home folder itself. A session's root is its record's; a connection
  // without a session is read from its state.db (one that cannot be read is passed over).
  // Links are resolved; a relative `root` is taken from the working directory. The refusal of
  // an open (`except` given) names the other connection. See root_overlap_refusal for the
  // texts.
  std::optional<CoreError> sync_root_refusal(const std::filesystem::path& root,
                                             const std::optional<ConnectionId>& except) const;

  // ---- accounts; each runs under add_account_lock, network waits included
  // Logs in by e-mail and password and makes the connection (create_connection). Observers:
  // NotEngineProcess. A refused login creates nothing and its error comes back unchanged.
  Result<ConnectionId> add_account(const AddAccountRequest& request);
  // Asks the server for a code the user approves in the browser and keeps the flow in the
  // registry (at most PendingFlows::kMaxFlows, the oldest dropped).
  Result<DeviceFlowStart> start_device_flow(const DeviceFlowRequest& request);
  // Asks the server about the flow at most once per interval; an approved flow becomes a
  // connection. NotFound "browser link {}" for a flow that is not (or no more) in the registry.
  Result<DeviceFlowOutcome> poll_pending_flow(const Uuid& flow_id);
  std::optional<PendingDeviceFlow> take_pending_flow(const Uuid& flow_id);
  std::size_t pending_flow_count() const { return pending_flows_.size(); }
  // Takes the connection apart: engine stopped, device unlinked, token cleared, files removed
  // (or kept, made writable) and the connection folder deleted. FileInUse while another
  // operation or another process holds the connection.
  Result<void> remove_account(const ConnectionId& id, bool keep_files);

  // ---- search; engine here only, not on a revoked connection
  Result<std::vector<search::SearchResult>> search(const ConnectionId& id,
                                                   std::string_view query) const;

  // ---- events
  // Replaces the sink every engine of the process reports to. `sink` must not be null.
  void set_event_sink(std::shared_ptr<events::EventSink> sink);

  // ---- status
  // The live snapshot of an engine here; otherwise one read from the database, engine_here
  // when this process holds the engine lock of a revoked connection.
  Result<events::StatusSnapshot> get_status(const ConnectionId& id) const;
  // Waits, polling every 25 ms, until three checks in a row find the engine here quiet: true;
  // false once an hour has passed. The revocation error on a revoked connection, also when the
  // revocation comes during the wait; else NotEngineProcess when the engine runs elsewhere.
  Result<bool> wait_until_synced(const ConnectionId& id) const;

  // ---- settings; each change is written first, then announced to the engine
  Result<policy::ExclusionSet> get_exclusions(const ConnectionId& id) const;
  Result<void> set_exclusions(const ConnectionId& id, const policy::ExclusionSet& set) const;
  Result<void> set_paused(const ConnectionId& id, bool paused) const;
  Result<void> set_mode(const ConnectionId& id, bool save_space) const;
  Result<void> set_pin(const ConnectionId& id, std::int64_t item_id, store::Pin pin) const;

  // ---- items and conflicts; on a revoked connection hydrate and free give the revocation error
  // Queues the file's download (the user asked) and tells the engine. FileInUse, with the
  // download queued, while the file is being freed.
  Result<void> hydrate_item(const ConnectionId& id, std::int64_t item_id) const;
  // Frees the local content of a synced file now; engine here only.
  Result<void> free_item(const ConnectionId& id, std::int64_t item_id) const;
  // At most 100 unresolved conflicts, newest first.
  Result<std::vector<events::ConflictRow>> list_conflicts(const ConnectionId& id) const;

  // ---- what the object holds
  common::Runtime& runtime() const { return *runtime_; }
  const CoreConfig& config() const { return config_; }
  const CoreSeams& seams() const { return *seams_; }
  common::Clock& clock() const { return *clock_; }
  const EnvLookup& env() const { return env_; }
  const std::shared_ptr<SecretStore>& secret_store() const { return secret_store_; }
  const std::shared_ptr<local::FolderAdapterFactory>& adapter_factory() const {
    return adapter_factory_;
  }
  const std::shared_ptr<events::EventSinkHolder>& events() const { return events_; }
  const std::shared_ptr<scheduler::TransferSlotPools>& slots() const { return slots_; }
  // Serialises the creation, removal and reopening of connections in this process; held for
  // whole operations, network waits included.
  std::mutex& add_account_lock() const { return add_account_mu_; }

 private:
  CoreApi(std::unique_ptr<common::Runtime> runtime, CoreConfig config, const CoreSeams& seams);

  // get_session, then FileInUse when the session is closed.
  Result<std::shared_ptr<Session>> usable_session(const ConnectionId& id) const;

  // Constant after construction.
  std::unique_ptr<common::Runtime> runtime_;
  CoreConfig config_;
  std::unique_ptr<const CoreSeams> seams_;
  std::shared_ptr<common::Clock> clock_;
  EnvLookup env_;
  std::shared_ptr<SecretStore> secret_store_;
  std::shared_ptr<local::FolderAdapterFactory> adapter_factory_;
  std::shared_ptr<events::EventSinkHolder> events_;
  std::shared_ptr<scheduler::TransferSlotPools> slots_;

  mutable std::shared_mutex sessions_mu_;
  std::map<ConnectionId, std::shared_ptr<Session>> sessions_;  // guarded by sessions_mu_
  std::map<ConnectionId, CoreError> open_failures_;            // guarded by sessions_mu_

  mutable std::mutex add_account_mu_;
  PendingFlows pending_flows_;
};

// Asks the engine of `handle` to stop without waiting and tells whether it has let go: no task
// left, no other holder of its shared record, and its engine lock held only by the session and
// that record.
bool engine_released(engine::EngineHandle& handle);

}  // namespace zimbrel::core::api
