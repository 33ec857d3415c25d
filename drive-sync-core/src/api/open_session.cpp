#include "api/open_session.hpp"

#include <sys/stat.h>

#include "api/chunk_params.hpp"
#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "api/secret_store.hpp"
#include "engine/base/transfer_settings.hpp"
#include "engine/conflicts/saved_change_paths.hpp"
#include "engine/engine.hpp"
#include "engine/loop/engine_actions.hpp"
#include "local/root_record.hpp"
#include "policy/eviction_settings_load.hpp"
#include "policy/ignore_patterns.hpp"
#include "remote/client.hpp"
#include "remote/server_url.hpp"
#include "runtime/clock.hpp"
#include "scheduler/scheduler.hpp"
#include "store/connection_record.hpp"
#include "store/download_queue.hpp"
#include "store/engine_report.hpp"
#include "store/settings.hpp"
#include "store/transfer_activity.hpp"
#include "values/generic_ops.hpp"

namespace zimbrel::core::api {
namespace {

CoreError connection_not_found(const ConnectionId& id) {
  return CoreError::not_found("connection " + id.to_string());
}

bool is_regular_file_at(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What decides effective pins and ignored names from the start: the eviction settings and the
// setting "ignore" (none when missing), read under one hold of the lock.
struct EnginePolicy {
  std::shared_ptr<const policy::EvictionSettings> eviction;
  std::shared_ptr<const policy::IgnorePatterns> ignore;
};

Result<EnginePolicy> load_engine_policy(store::StateDb& db) {
  auto tx = db.lock();
  auto eviction = policy::load_eviction_settings(tx.connection());
  if (!eviction) return std::unexpected(eviction.error());
  auto ignore = store::read_setting(tx.connection(), "ignore");
  if (!ignore) return std::unexpected(ignore.error());
  return EnginePolicy{
      .eviction = std::make_shared<const policy::EvictionSettings>(std::move(*eviction)),
      .ignore = std::make_shared<const policy::IgnorePatterns>(
          policy::builtin_exclusion_patterns(ignore->value_or(""))),
  };
}

// Raises the download request counter to the queue's largest generation, so a request made
// from now on outranks every row an earlier run left.
Result<void> prepare_download_generation(store::StateDb& db) {
  return db.transaction(
      [](store::Tx& tx) { return store::init_download_request_generation(tx.connection()); });
}

Result<void> clear_unfinished_transfers(store::StateDb& db) {
  auto tx = db.lock();
  return store::clear_unfinished_transfers(tx.connection());
}

// The engine's on-revoked callback: the device token is of no use any more. Any number of calls;
// errors are dropped.
void revoke_device_token(SecretStore& secrets, const ConnectionId& id) {
  (void)secrets.clear(device_token_key(id));
}

// Steps of an engine-side open of a connection that is not revoked: everything the engine's
// shared record needs, then the engine itself.
Result<std::shared_ptr<engine::EngineHandle>> start_connection_engine(
    CoreApi& api, const ConnectionId& id, const store::ConnectionRecord& record,
    std::shared_ptr<store::StateDb> db, std::shared_ptr<store::EngineLock> lock) {
  const CoreConfig& config = api.config();
  std::shared_ptr<engine::EngineActions> actions = api.seams().engine_actions
                                                       ? api.seams().engine_actions()
                                                       : std::make_shared<engine::EngineActions>();
  // Without the run loop's actions no engine can run: the open fails before anything changes.
  if (!actions) return fail(CoreError::not_engine_process());
  auto token = api.secret_store()->lookup(device_token_key(id));
  if (!token) return std::unexpected(token.error());
  if (!*token) {
    return fail(CoreError::secret_store("the device token is missing from the keychain"));
  }
  auto url = remote::normalize_server_url(record.server_url);
  if (!url) return std::unexpected(url.error());
  auto remote = remote::build_remote_client(*url, std::move(**token), remote_client_config(config),
                                            api.seams().remote);
  if (!remote) return std::unexpected(remote.error());
  auto adapter = api.adapter_factory()->open_adapter(record);
  if (!adapter) return std::unexpected(adapter.error());
  // After the adapter made ".zimbrel": from here on the root is this connection's.
  if (auto recorded = local::record_root_connection(record.sync_root, id); !recorded) {
    return std::unexpected(recorded.error());
  }
  if (!record.root_recorded) {
    if (auto noted = store::note_root_recorded(*db); !noted) return std::unexpected(noted.error());
  }
  if (auto usable = check_chunk_params(record.server_info); !usable) {
    return std::unexpected(usable.error());
  }
  auto policy = load_engine_policy(*db);
  if (!policy) return std::unexpected(policy.error());

  // The engine's time is its RemoteClient's, so that one clock steps all of it.
  std::shared_ptr<common::Clock> engine_clock = api.seams().remote.clock;
  if (!engine_clock) engine_clock = std::make_shared<common::RealClock>();
  const std::string& locale =
      record.locale && !record.locale->empty() ? *record.locale : config.locale;
  const bool english = !is_dutch_locale(locale);

  if (auto prepared = prepare_download_generation(*db); !prepared) {
    return std::unexpected(prepared.error());
  }
  if (auto cleared = clear_unfinished_transfers(*db); !cleared) {
    return std::unexpected(cleared.error());
  }
  // Made or emptied before the engine starts: what a run before this one left is not shown as
  // this engine's. Without it other processes see the database alone.
  std::shared_ptr<store::EngineReportFile> report_file;
  if (auto report = store::EngineReportFile::open(connection_dir(config.home, id))) {
    report_file = std::make_shared<store::EngineReportFile>(std::move(*report));
  }
  auto shared = engine::make_engine_shared({
      .sync_root = record.sync_root,
      .device_name = record.device_name,
      .saved_changes_dir = engine::saved_changes_dir_for(config.saved_changes_dir, record.email,
                                                         record.sync_root, english),
      .engine_lock = std::move(lock),
      .db = db,
      .remote = std::move(*remote),
      .adapter = std::move(*adapter),
      .events = api.events(),
      .scheduler = scheduler::make_scheduler(api.slots(), id, engine_clock),
      .local_offset = config.local_offset ? config.local_offset
                                          : std::make_shared<const localtime::LocalZone>(),
      .connection_id = id,
      .device_id = record.device_id,
      .max_file_size = record.server_info.max_file_size,
      .activity = std::make_unique<store::ActivityTracker>(
          db, [engine_clock] { return engine_clock->now(); }),
      .chunk_min = record.server_info.chunk_min,
      .chunk_avg = record.server_info.chunk_avg,
      .chunk_max = record.server_info.chunk_max,
      .english = english,
      .report_file = std::move(report_file),
  });
  shared->policy.replace(std::move(policy->eviction));
  shared->ignore_patterns.replace(std::move(policy->ignore));
  engine::load_transfer_settings(*shared);

  std::shared_ptr<SecretStore> secrets = api.secret_store();
  auto on_revoked = [secrets, id] { revoke_device_token(*secrets, id); };
  return std::shared_ptr<engine::EngineHandle>(engine::start_engine(
      api.runtime(), std::move(shared), std::move(on_revoked), std::move(actions)));
}

}  // namespace

Result<std::shared_ptr<Session>> open_session(CoreApi& api, const ConnectionId& id) {
  std::shared_ptr<store::EngineLock> lock;
  if (!api.config().observer) {
    auto taken = store::take_engine_lock(connection_dir(api.config().home, id));
    if (!taken) return std::unexpected(taken.error());
    if (*taken) lock = std::make_shared<store::EngineLock>(std::move(**taken));
  }
  return open_session(api, id, std::move(lock));
}

Result<std::shared_ptr<Session>> open_session(CoreApi& api, const ConnectionId& id,
                                              std::shared_ptr<store::EngineLock> lock) {
  const std::filesystem::path dir = connection_dir(api.config().home, id);
  // Engine-side never creates a database: a connection without one is not there.
  if (lock && !is_regular_file_at(dir / "state.db")) return fail(connection_not_found(id));
  const bool read_side = lock == nullptr;
  auto db = store::open_state_db(dir / "state.db", read_side);
  if (!db) return std::unexpected(db.error());
  auto record = store::load_connection_record(**db);
  if (!record) return std::unexpected(record.error());
  if (record->revoked) {
    return std::make_shared<Session>(id, std::move(*record), std::move(*db), nullptr,
                                     std::move(lock));
  }
  // Checked again at every open, before any scan: a sync root replaced by a link since it was
  // chosen may lead into another connection's files, where two engines would copy each other's
  // without end, or one would take the other's files for its own and its own for deleted. A
  // read-side session keeps the refusal for its status, as the engine's process refuses too.
  std::optional<CoreError> refused = api.sync_root_refusal(record->sync_root, id);
  if (!refused) {
    // A record that cannot be read (a ".zimbrel" link) refuses too, saying why, as does a claimed
    // root found without its record.
    auto recorded = record->root_recorded ? local::claimed_root_refusal(record->sync_root, id)
                                          : local::root_record_refusal(record->sync_root, id);
    refused = recorded ? std::move(*recorded) : std::optional<CoreError>(recorded.error());
  }
  if (read_side || refused) {
    return std::make_shared<Session>(id, std::move(*record), std::move(*db), nullptr,
                                     std::move(lock), std::move(refused));
  }
  auto engine = start_connection_engine(api, id, *record, *db, lock);
  if (!engine) return std::unexpected(engine.error());
  return std::make_shared<Session>(id, std::move(*record), std::move(*db), std::move(*engine),
                                   std::move(lock));
}

}  // namespace zimbrel::core::api
