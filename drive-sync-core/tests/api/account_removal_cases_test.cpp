// Removing an account when it cannot or need not go the usual way: in use here or in another
// process, never opened, revoked, failing part-way, or refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "account_removal_fixture.hpp"
#include "child_process.hpp"
#include "db_values.hpp"
#include "engine/engine.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// Another process that runs the connection's engine, as a daemon would: it holds the engine
// lock until its input ends.
[[maybe_unused]] const bool kEngineHolder =
    child_mode("hold-engine-lock", [](const std::vector<std::string>& args) {
      if (args.size() != 1) return 2;
      // Lives until the function returns, so the lock outlasts the read loop below.
      auto lock = core::store::take_engine_lock(args[0]);
      // Two checks: the call must succeed and must also yield a lock. The parent waits for this
      // line before it relies on the lock.
      std::string line = lock && *lock ? "held\n" : "not held\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 3;
      char buf[64];
      // Blocks until the parent closes the pipe; whatever arrives is discarded.
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      return 0;
    });

// Two kinds of use in turn, each refused with FileInUse: first a session reference held in this
// process, then an engine lock held by a child process. The checks at the end cover both refusals
// together, so neither may have touched the disk, the token or the server.
TEST_F(AccountRemovalTest, AConnectionInUseIsLeftAsItWas) {
  const core::ConnectionId id = add_with_spaces(0x41, "");
  write_file(sync_root(id) / "My files" / "new.txt", "new");
  open_account_api();
  const std::filesystem::path lock_folder = connection_folder(id);

  // Another operation of this process holds the session.
  std::shared_ptr<api::Session> held = session(id);
  // `held` is still a live reference here, and that alone makes the removal give up.
  auto busy = api_->remove_account(id, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), CoreError::Kind::FileInUse);
  // Registered and closed, its engine still running.
  EXPECT_TRUE(held->closed());
  EXPECT_TRUE(api_->get_session(id));
  EXPECT_EQ(api_->get_status(id).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_FALSE(held->engine->shutdown.is_fired());
  // The child can take the engine lock only once this process has let go of it, so the reference,
  // the sessions and the api all go first.
  held.reset();
  api_->shutdown_all_sessions();
  api_.reset();

  // A daemon in another process runs the engine.
  ChildProcess daemon("hold-engine-lock", {lock_folder.native()});
  // Waiting for the line orders the two processes: the api below opens when the lock is already
  // taken.
  ASSERT_EQ(daemon.read_line(), "held");
  open_account_api();
  // The session opens without the lock, which is the state the second removal has to notice.
  ASSERT_FALSE(session(id)->engine_lock);
  auto elsewhere = api_->remove_account(id, false);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), CoreError::Kind::FileInUse);
  EXPECT_TRUE(session(id)->closed());
  // End of input ends the child's read loop, and it returns 0.
  daemon.close_input();
  EXPECT_TRUE(exited_with(daemon.wait(), 0));

  // Nothing changed on disk or at the server.
  EXPECT_TRUE(present(sync_root(id) / "My files" / "new.txt"));
  EXPECT_TRUE(present(sync_root(id) / ".zimbrel"));
  EXPECT_TRUE(present(lock_folder / "state.db"));
  EXPECT_TRUE(stored_token(id));
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
  auto db = core::store::open_state_db(lock_folder / "state.db", true);
  ASSERT_TRUE(db);
  core::store::Tx tx = (*db)->lock();
  // No revoked row either: a refused removal must not leave the connection marked as unlinked.
  EXPECT_EQ(int_of(tx.connection(), "SELECT count(*) FROM meta WHERE key = 'revoked'"), 0);
}

// Each case makes get_session fail, so the removal has no session to work with and must still
// clear the folder, the sync root and the token. The cases differ in whether a token is there to
// unlink with.
TEST_F(AccountRemovalTest, AConnectionThatDidNotOpenIsRemovedFromDisk) {
  struct Case {
    std::string name;
    ConnectionSetup spec;
    // How many DELETE requests the server should receive.
    std::size_t deletes;
  };
  const Case cases[] = {
      // No token: nothing to unlink with.
      {"token missing", {.fill = 0x51, .token = false}, 0},
      // The stored token unlinks the device.
      {"unusable chunk sizes",
       {.fill = 0x52,
        .server_info =
            [] {
              auto info = usable_server_info();
              info.chunk_avg = 3000;
              return info;
            }()},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server is shared by the cases, so the log is emptied to let each case count only its own
    // requests.
    server_.clear_requests();
    // A device of its own per case, whose token the authorization header is compared with below.
    device_ = server_.add_device(user_.id, c.name);
    const core::ConnectionId id = add_connection(c.spec);
    open_account_api();
    ASSERT_FALSE(api_->get_session(id));
    auto removed = api_->remove_account(id, false);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(present(connection_folder(id)));
    EXPECT_FALSE(present(sync_root(id)));
    EXPECT_FALSE(stored_token(id));
    auto deletes = server_.requests("DELETE", "/auth/device");
    // Must be an ASSERT, since deletes[0] is read next when one request is expected.
    ASSERT_EQ(deletes.size(), c.deletes);
    if (c.deletes) {
      EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + device_.token);
    }
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

TEST_F(AccountRemovalTest, ARevokedConnectionIsNotUnlinkedAgain) {
  const core::ConnectionId id = add_connection({.fill = 0x61, .revoked = true});
  open_account_api();
  ASSERT_TRUE(session(id)->engine_lock);
  // A revoked connection still opens and takes its lock, but runs no engine.
  ASSERT_FALSE(session(id)->engine);
  auto removed = api_->remove_account(id, true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
  EXPECT_FALSE(present(connection_folder(id)));
  EXPECT_FALSE(stored_token(id));
  // keep_files: the (empty) root stays.
  EXPECT_TRUE(present(sync_root(id)));
}

// Shows the order of a removal: the revoked row is written before the token or any file goes, so a
// failure there loses nothing and the removal can be repeated.
TEST_F(AccountRemovalTest, ARevokedRowThatCannotBeWrittenLeavesTokenAndFiles) {
  const core::ConnectionId id = add_with_spaces(0x81, "");
  write_file(sync_root(id) / "My files" / "new.txt", "new");
  {
    // This handle goes at the end of the block, before the api opens the same database. The
    // trigger stays in the file.
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
    ASSERT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
    // Only an insert of the key 'revoked' is refused; other writes to meta still work.
    ASSERT_TRUE(tx.execute_batch(
        "CREATE TRIGGER refuse_revoked BEFORE INSERT ON meta WHEN NEW.key = 'revoked' "
        "BEGIN SELECT RAISE(ABORT, 'meta is read-only'); END;"));
  }
  open_account_api();
  auto removed = api_->remove_account(id, false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().kind(), CoreError::Kind::Database);
  EXPECT_TRUE(stored_token(id));
  EXPECT_TRUE(present(sync_root(id) / "My files" / "new.txt"));
  EXPECT_TRUE(present(sync_root(id) / ".zimbrel"));
  EXPECT_TRUE(present(connection_folder(id) / "state.db"));
  // Still registered, closed, its engine stopped.
  ASSERT_TRUE(api_->get_session(id));
  EXPECT_TRUE(session(id)->closed());
  EXPECT_TRUE(session(id)->engine->shutdown.is_fired());

  // Once the row can be written, a second attempt finishes the removal.
  {
    // The failed removal left the session's database open, so the trigger can be dropped through
    // it. The transaction ends with the block, before the next attempt.
    core::store::Tx tx = session(id)->db->lock();
    ASSERT_TRUE(tx.execute_batch("DROP TRIGGER refuse_revoked;"));
  }
  auto again = api_->remove_account(id, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(stored_token(id));
  EXPECT_FALSE(present(connection_folder(id)));
  // Kept although the removal was asked to delete files: new.txt was written by the test and never
  // synced.
  EXPECT_TRUE(present(sync_root(id) / "My files" / "new.txt"));
}

// A sink that looks, when told of a problem, whether the add-account lock is free: a sink may
// call back into the api.
class LockProbeSink final : public core::events::NullEventSink {
 public:
  explicit LockProbeSink(std::mutex& lock) : lock_(lock) {}
  void problem(const core::ConnectionId&, core::events::ProblemKind kind,
               std::string_view) override {
    // Counts only reports of kept files; other problems would blur the totals.
    if (kind != core::events::ProblemKind::Preserved) return;
    // From another thread: a try_lock by the holder itself would be undefined.
    bool free = false;
    // The join makes the helper's result visible before it is read, and the probe has released the
    // lock by then.
    std::thread([&] {
      std::unique_lock probe(lock_, std::try_to_lock);
      free = probe.owns_lock();
    }).join();
    (free ? free_ : held_) += 1;
  }

  int free_ = 0;
  int held_ = 0;

 private:
  std::mutex& lock_;
};

// A removal holds the add-account lock while it works, so reports sent from inside that section
// would be counted in held_. Two unsynced files give two reports, hence 2 free and 0 held.
TEST_F(AccountRemovalTest, KeptFilesAreNamedOutsideTheAddAccountLock) {
  const core::ConnectionId id = add_with_spaces(0x91, "");
  write_file(sync_root(id) / "My files" / "a.txt", "new");
  write_file(sync_root(id) / "My files" / "b.txt", "new");
  open_account_api();
  // The sink keeps a reference to the api's own mutex, not a copy.
  auto probe = std::make_shared<LockProbeSink>(api_->add_account_lock());
  api_->set_event_sink(probe);
  auto removed = api_->remove_account(id, false);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(probe->free_, 2);
  EXPECT_EQ(probe->held_, 0);
}

// Two refusals: an observer api may not remove at all, and an unknown id has nothing to remove.
TEST_F(AccountRemovalTest, RefusalsChangeNothing) {
  const core::ConnectionId id = add_connection({.fill = 0x71});
  api::CoreConfig observer = account_config();
  observer.observer = true;
  open_api(observer, account_seams());
  auto refused = api_->remove_account(id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotEngineProcess);
  // Refused before the session is closed, unlike the FileInUse cases, which leave it closed.
  EXPECT_FALSE(session(id)->closed());
  api_->shutdown_all_sessions();
  api_.reset();

  open_account_api();
  const core::ConnectionId unknown = connection_id_of(0x72);
  // A folder without a registered connection: its presence alone must not get it removed.
  std::filesystem::create_directories(connection_folder(unknown));
  auto missing = api_->remove_account(unknown, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: connection " + unknown.to_string());
  EXPECT_TRUE(present(connection_folder(unknown)));
  // No lock file appeared, so the id was turned down before the engine lock was tried.
  EXPECT_FALSE(present(connection_folder(unknown) / "engine.lock"));
  EXPECT_TRUE(present(connection_folder(id) / "state.db"));
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
}

}  // namespace
}  // namespace zimbrel::testing
