/*
 * Builds the core object and keeps its registry of open sessions. Creation opens a session for
 * each stored connection and records the error of those that fail. One mutex guards both the
 * sessions and the failures, shared for reading and exclusive for changes. Sessions are handed out
 * as shared pointers, so a caller's session outlives its removal from the registry. Engines are
 * stopped only after the registry lock is released.
 */
#include "api/core_api.hpp"

#include <cstdlib>
#include <utility>

#include "api/connection_dirs.hpp"
#include "api/core_seams.hpp"
#include "api/file_secret_store.hpp"
#include "api/open_session.hpp"
#include "engine/engine.hpp"
#include "files/modes.hpp"
#include "local/plain_folder_adapter.hpp"
#include "runtime/clock.hpp"
#include "runtime/runtime.hpp"
#include "scheduler/scheduler.hpp"

namespace zimbrel::core::api {
namespace {

// The name is copied into a string because getenv needs a terminating null, which a string_view
// need not have. A variable set to nothing gives an empty string, an unset one gives nullopt.
EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string connection_text(const ConnectionId& id) { return "connection " + id.to_string(); }

}  // namespace

CoreApi::CoreApi(std::unique_ptr<common::Runtime> runtime, CoreConfig config,
                 const CoreSeams& seams)
    : runtime_(std::move(runtime)),
      config_(std::move(config)),
      seams_(std::make_unique<const CoreSeams>(seams)) {
  // Clock and environment come from the seams when given there, the secret store and adapter
  // factory from the config; what is absent gets the real implementation.
  clock_ = seams_->clock ? seams_->clock : std::make_shared<common::RealClock>();
  env_ = seams_->env ? seams_->env : process_environment();
  secret_store_ = config_.secret_store
                      ? config_.secret_store
                      : std::make_shared<FileSecretStore>(config_.home / "secrets");
  adapter_factory_ = config_.adapter_factory ? config_.adapter_factory
                                             : std::make_shared<local::PlainFolderAdapterFactory>(
                                                   config_.umask.value_or(files::process_umask()));
  events_ = std::make_shared<events::EventSinkHolder>();
  if (config_.event_sink) events_->replace(config_.event_sink);
  slots_ = scheduler::make_transfer_slot_pools();
}

Result<std::shared_ptr<CoreApi>> CoreApi::create(std::unique_ptr<common::Runtime> runtime,
                                                 CoreConfig config) {
  return create(std::move(runtime), std::move(config), CoreSeams{});
}

Result<std::shared_ptr<CoreApi>> CoreApi::create(std::unique_ptr<common::Runtime> runtime,
                                                 CoreConfig config, const CoreSeams& seams) {
  std::shared_ptr<CoreApi> api(new CoreApi(std::move(runtime), std::move(config), seams));
  auto ids = list_connection_ids(api->config_.home);
  if (!ids) return std::unexpected(ids.error());
  for (const ConnectionId& id : *ids) {
    // A connection that cannot be opened has no session, but its failure is shown; the daemon's
    // tick tries it again.
    auto session = open_session(*api, id);
    // One broken connection does not stop the others from opening; only a failure to list the ids
    // fails the whole creation.
    if (!session) {
      api->note_open_failure(id, std::move(session.error()));
      continue;
    }
    (void)api->insert_session(id, std::move(*session));
  }
  return api;
}

// Runs while the members still exist: stopping the engines needs the runtime, which is destroyed
// only after this body.
CoreApi::~CoreApi() { shutdown_all_sessions(); }

Result<std::shared_ptr<Session>> CoreApi::get_session(const ConnectionId& id) const {
  std::shared_lock lock(sessions_mu_);
  auto found = sessions_.find(id);
  if (found == sessions_.end()) return fail(CoreError::not_found(connection_text(id)));
  return found->second;
}

// A session can be closed while still registered. That gives file_in_use, whereas an id without a
// session gives not_found.
Result<std::shared_ptr<Session>> CoreApi::usable_session(const ConnectionId& id) const {
  auto session = get_session(id);
  if (!session) return session;
  if ((*session)->closed()) return fail(CoreError::file_in_use());
  return session;
}

// Returns the session that was registered under this id before, or null. The swap hands it to the
// caller, so its last reference is not dropped while the lock is held.
std::shared_ptr<Session> CoreApi::insert_session(const ConnectionId& id,
                                                 std::shared_ptr<Session> session) {
  std::unique_lock lock(sessions_mu_);
  open_failures_.erase(id);
  std::shared_ptr<Session>& slot = sessions_[id];
  slot.swap(session);
  return session;
}

std::vector<std::pair<ConnectionId, CoreError>> CoreApi::open_failures() const {
  std::shared_lock lock(sessions_mu_);
  return {open_failures_.begin(), open_failures_.end()};
}

// A later failure replaces the earlier one, so each id shows only its latest error.
void CoreApi::note_open_failure(const ConnectionId& id, CoreError error) {
  std::unique_lock lock(sessions_mu_);
  open_failures_.insert_or_assign(id, std::move(error));
}

void CoreApi::forget_open_failure(const ConnectionId& id) {
  std::unique_lock lock(sessions_mu_);
  open_failures_.erase(id);
}

// Only takes the session out of the registry, or gives null for an unknown id; its engine is not
// stopped here.
std::shared_ptr<Session> CoreApi::remove_session(const ConnectionId& id) {
  std::unique_lock lock(sessions_mu_);
  auto node = sessions_.extract(id);
  return node.empty() ? nullptr : std::move(node.mapped());
}

// The map is emptied in one step, so a second call, such as the destructor's after an explicit
// shutdown, finds nothing left to stop.
void CoreApi::shutdown_all_sessions() {
  std::vector<std::shared_ptr<Session>> taken;
  {
    std::unique_lock lock(sessions_mu_);
    for (auto& [id, session] : sessions_) taken.push_back(std::move(session));
    sessions_.clear();
  }
  // Outside the lock: a stop waits for the engine's tasks, which may call into the registry's
  // readers through the sink.
  for (const std::shared_ptr<Session>& session : taken) {
    if (session->engine) runtime_->block_on(engine::stop_engine(*session->engine));
  }
}

void CoreApi::set_event_sink(std::shared_ptr<events::EventSink> sink) {
  events_->replace(std::move(sink));
}

// Asks the engine to stop and tells, without waiting for its tasks, whether it has let go of
// everything. Meant to bear repeated calls: with three tasks of which two are finished, those two
// are dropped and the answer is false until a later call finds the third finished.
bool engine_released(engine::EngineHandle& handle) {
  handle.shutdown.fire();
  engine::wake_workers(*handle.wake);
  {
    std::lock_guard lock(handle.tasks_mu);
    std::erase_if(handle.tasks, [](const common::JoinHandle& task) { return task.is_finished(); });
    if (!handle.tasks.empty()) return false;
    if (handle.stopping && !handle.stopping->is_finished()) return false;
  }
  // Finished tasks are not enough: the handle must be the sole owner of the shared state, and the
  // engine lock must have exactly two owners, the shared state being one of them.
  return handle.shared.use_count() == 1 && handle.shared->engine_lock.use_count() == 2;
}

}  // namespace zimbrel::core::api
