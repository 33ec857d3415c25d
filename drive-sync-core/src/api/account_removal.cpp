// Taking a connection apart: its engine, its device at the server, its token, its session, its
// files and its folder, in that order, one removal or creation at a time in the process.
#include <fmt/format.h>

#include <system_error>

#include "api/account_removal_files.hpp"
#include "api/connection_dirs.hpp"
#include "api/core_api.hpp"
#include "api/core_seams.hpp"
#include "engine/base/engine_shared.hpp"
#include "engine/engine.hpp"
#include "files/beneath.hpp"
#include "files/list_dir.hpp"
#include "files/tree_remove.hpp"
#include "remote/client.hpp"
#include "remote/request.hpp"
#include "runtime/runtime.hpp"
#include "store/connection_record.hpp"
#include "store/engine_lock.hpp"
#include "store/settings.hpp"
#include "store/space_rows.hpp"

namespace zimbrel::core::api {
namespace {

// The registry's own reference and the one of the operation at work.
constexpr long kRegistryAndRemoval = 2;

// A connection without a usable session of this process, opened from disk under a freshly
// taken engine lock. The lock held by anyone else is FileInUse, nothing changed.
Result<std::shared_ptr<Session>> session_from_disk(const CoreApi& api, const ConnectionId& id) {
  const std::filesystem::path folder = connection_dir(api.config().home, id);
  const auto not_found = [&] { return CoreError::not_found("connection " + id.to_string()); };
  if (!holds_state_db(folder)) return fail(not_found());
  auto taken = store::take_engine_lock(folder);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (!*taken) return fail(CoreError::file_in_use());
  auto lock = std::make_shared<store::EngineLock>(std::move(**taken));
  if (!holds_state_db(folder)) return fail(not_found());
  auto db = store::open_state_db(folder / "state.db", false);
  if (!db) return std::unexpected(std::move(db.error()));
  auto record = store::load_connection_record(**db);
  if (!record) return std::unexpected(std::move(record.error()));
  auto session =
      std::make_shared<Session>(id, std::move(*record), std::move(*db), nullptr, std::move(lock));
  session->close();
  return session;
}

// Unlinks the device as far as it can; every failure is dropped.
void unlink_at_server(CoreApi& api, const Session& session) {
  if (session.engine) {
    // Ends at once for an engine already stopped.
    api.runtime().block_on(engine::stop_engine(*session.engine));
    (void)api.runtime().block_on(remote::unlink_device(*session.engine->shared->remote));
    return;
  }
  if (session.record.revoked) return;
  auto token = api.secret_store()->lookup(device_token_key(session.id));
  if (!token || !*token) return;
  auto server = remote::normalize_server_url(session.record.server_url);
  if (!server) return;
  auto client = remote::build_remote_client(*server, std::move(**token),
                                            remote_client_config(api.config()), api.seams().remote);
  if (!client) return;
  (void)api.runtime().block_on(remote::unlink_device(**client));
}

Result<void> mark_revoked(store::StateDb& db) {
  return db.transaction(
      [](store::Tx& tx) { return store::set_meta(tx.connection(), "revoked", "1"); });
}

// Every entry of the connection folder but "engine.lock", which is never opened here: closing
// a descriptor of it would drop the lock this process holds.
Result<void> empty_connection_folder(const std::filesystem::path& folder) {
  auto dir = files::open_dir_beneath(folder, {});
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto entries = files::list_dir(dir->get());
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (const files::ListedEntry& entry : *entries) {
    if (entry.name == "engine.lock") continue;
    if (auto removed = files::remove_tree_at(dir->get(), entry.name); !removed) {
      return fail(removed.error().kind() == CoreError::Kind::Io ? removed.error()
                                                                : CoreError::io_errno(EIO));
    }
  }
  return {};
}

}  // namespace

namespace {

// The removal proper, under the add_account_lock. Files kept because their changes were never
// uploaded are added to `kept`, for the caller to name once the lock is released.
Result<void> take_apart(CoreApi& api, const ConnectionId& id, bool keep_files,
                        std::vector<std::filesystem::path>& kept) {
  // The session to work with: the registered one when this process holds the engine lock,
  // else one opened from disk.
  std::shared_ptr<Session> session;
  if (auto found = api.get_session(id)) {
    std::shared_ptr<Session> registered = std::move(*found);
    registered->close();
    if (registered.use_count() > kRegistryAndRemoval) return fail(CoreError::file_in_use());
    if (registered->engine_lock) {
      if (registered->engine) api.runtime().block_on(engine::stop_engine(*registered->engine));
      if (registered.use_count() > kRegistryAndRemoval ||
          (registered->engine && !engine_released(*registered->engine))) {
        return fail(CoreError::file_in_use());
      }
      session = std::move(registered);
    }
  }
  if (!session) {
    auto opened = session_from_disk(api, id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    session = std::move(*opened);
  }

  unlink_at_server(api, *session);
  // Written before the token goes: a later start finds the connection revoked, not broken.
  if (auto marked = mark_revoked(*session->db); !marked) return marked;
  (void)api.secret_store()->clear(device_token_key(id));

  const std::filesystem::path sync_root = session->record.sync_root;
  auto spaces = store::list_local_spaces(*session->db);
  if (!spaces) return std::unexpected(std::move(spaces.error()));
  if (keep_files) {
    auto removed = account_removal::remove_placeholder_files(*session->db, sync_root);
    if (!removed) return removed;
  }

  // The lock stays held until the connection folder is empty; the database stays open until
  // the space folders are dealt with, as it tells which files were never uploaded.
  std::shared_ptr<store::EngineLock> engine_lock = session->engine_lock;
  std::shared_ptr<store::StateDb> db = session->db;
  (void)api.remove_session(id);
  session.reset();

  for (const store::SpaceRow& space : *spaces) {
    account_removal::make_tree_writable(sync_root, space.local_dir);
    if (keep_files) continue;
    auto space_kept = account_removal::clear_space_folder(*db, sync_root, space);
    kept.insert(kept.end(), space_kept.begin(), space_kept.end());
  }
  db.reset();
  account_removal::remove_program_folders(sync_root, keep_files);

  const std::filesystem::path folder = connection_dir(api.config().home, id);
  if (auto emptied = empty_connection_folder(folder); !emptied) return emptied;
  engine_lock.reset();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) return fail(CoreError::io_errno(ec.value()));
  return {};
}

}  // namespace

Result<void> CoreApi::remove_account(const ConnectionId& id, bool keep_files) {
  if (config_.observer) return fail(CoreError::not_engine_process());
  std::vector<std::filesystem::path> kept;
  Result<void> removed;
  {
    std::lock_guard removing(add_account_mu_);
    removed = take_apart(*this, id, keep_files, kept);
  }
  // Outside every lock, as the sink may call back into the api.
  if (!kept.empty()) {
    const std::shared_ptr<events::EventSink> sink = events_->current();
    for (const std::filesystem::path& path : kept) {
      sink->problem(id, events::ProblemKind::Preserved,
                    fmt::format("kept {}: its changes were never uploaded", path.string()));
    }
  }
  return removed;
}

}  // namespace zimbrel::core::api
