// Removing an account: what is taken apart in which order, which files stay on disk (with and
// without keep_files), and when nothing may change at all.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "account_fixture.hpp"
#include "api/file_secret_store.hpp"
#include "api/secret_store.hpp"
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
      auto lock = core::store::take_engine_lock(args[0]);
      std::string line = lock && *lock ? "held\n" : "not held\n";
      if (::write(STDOUT_FILENO, line.data(), line.size()) < 0) return 3;
      char buf[64];
      while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
      }
      return 0;
    });

constexpr std::int64_t kSynced = 1'600'000'000'123'000;  // mtime of synced files, microseconds

void write_file(const std::filesystem::path& path, std::string_view content,
                std::optional<std::int64_t> mtime = kSynced, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  if (mtime) {
    const timespec times[2] = {{*mtime / 1'000'000, (*mtime % 1'000'000) * 1000},
                               {*mtime / 1'000'000, (*mtime % 1'000'000) * 1000}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
  ::chmod(path.c_str(), mode);
}

// A placeholder as the engine leaves it: the server's size, no bytes.
void write_placeholder(const std::filesystem::path& path, std::int64_t size) {
  write_file(path, "");
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
  const timespec times[2] = {{kSynced / 1'000'000, (kSynced % 1'000'000) * 1000},
                             {kSynced / 1'000'000, (kSynced % 1'000'000) * 1000}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

bool present(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class AccountRemovalTest : public AccountTest {
 protected:
  // A connection with a personal space "My files" (root item 1) and a team space "Team
  // folders/Design" (root item 100), the rows of `items_sql` (file rows use kSynced), and
  // ".zimbrel" holding a file.
  core::ConnectionId add_with_spaces(std::uint8_t fill, const std::string& items_sql) {
    device_ = server_.add_device(user_.id, "device " + std::to_string(fill));
    const core::ConnectionId id = add_connection({.fill = fill});
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return id;
    core::store::Tx tx = (*db)->lock();
    // Ids ascend, as the item counter wants: the personal root, the rows, the team root.
    auto done = tx.execute_batch(
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, root_item_id, local_dir) "
        "VALUES (x'01000000000000000000000000000000', 0, 'Personal', 1, "
        "x'a1000000000000000000000000000000', 1, 'My files'),"
        "(x'02000000000000000000000000000000', 1, 'Design', 1, "
        "x'a2000000000000000000000000000000', 100, 'Team folders/Design');"
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(1, x'01000000000000000000000000000000', x'a1000000000000000000000000000000', NULL, "
        "'My files', 0, 1);" +
        items_sql +
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, local_state) VALUES "
        "(100, x'02000000000000000000000000000000', x'a2000000000000000000000000000000', NULL, "
        "'Team folders/Design', 0, 1);");
    EXPECT_TRUE(done) << done.error().text();
    write_file(sync_root(id) / ".zimbrel" / "tmp" / "17", "partial");
    return id;
  }

  std::optional<std::string> stored_token(const core::ConnectionId& id) {
    api::FileSecretStore secrets(home_ / "secrets");
    auto token = secrets.lookup(api::device_token_key(id));
    return token ? *token : std::nullopt;
  }

  std::vector<std::string> preserved() {
    std::vector<std::string> out;
    for (const auto& p : sink_->problems()) {
      if (p.kind == api::ProblemKind::Preserved) out.push_back(p.message);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Rows of the files table below (personal space, parent 1).
constexpr std::string_view kFileRows =
    "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, local_state, "
    "local_size, local_mtime) VALUES "
    "(2, x'01000000000000000000000000000000', x'b2000000000000000000000000000000', 1, "
    "'placeholder.bin', 1, 10, 1600000000123000, 0, NULL, NULL),"
    "(3, x'01000000000000000000000000000000', x'b3000000000000000000000000000000', 1, "
    "'hydrated.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(4, x'01000000000000000000000000000000', x'b4000000000000000000000000000000', 1, 'dirty.txt', "
    "1, 5, 1, 2, 5, 1600000000123000),"
    "(5, x'01000000000000000000000000000000', x'b5000000000000000000000000000000', 1, "
    "'edited.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(6, x'01000000000000000000000000000000', x'b6000000000000000000000000000000', 1, "
    "'replaced.bin', 1, 10, 1600000000123000, 0, NULL, NULL),"
    "(7, x'01000000000000000000000000000000', x'b7000000000000000000000000000000', 1, 'empty.bin', "
    "1, 0, 1600000000123000, 0, NULL, NULL),"
    "(8, x'01000000000000000000000000000000', x'b8000000000000000000000000000000', 1, 'ro', 0, 0, "
    "0, 1, NULL, NULL),"
    "(9, x'01000000000000000000000000000000', x'b9000000000000000000000000000000', 8, "
    "'ro-file.txt', 1, 5, 1, 1, 5, 1600000000123000),"
    "(10, x'01000000000000000000000000000000', x'ba000000000000000000000000000000', 1, 'linked', "
    "0, 0, 0, 1, NULL, NULL),"
    "(11, x'01000000000000000000000000000000', x'bb000000000000000000000000000000', 10, 'p.bin', "
    "1, 10, 1600000000123000, 0, NULL, NULL),"
    "(12, x'01000000000000000000000000000000', x'bc000000000000000000000000000000', 1, "
    "'uploading.txt', 1, 5, 1, 3, 5, 1600000000123000);";

TEST_F(AccountRemovalTest, FilesGoOrStayByWhatTheirChangesNeed) {
  struct Entry {
    std::string path;      // below the sync root, or "outside/..." below the test folder
    bool without_keep;     // present after a removal without keep_files
    bool with_keep;        // present after one with keep_files
    mode_t kept_mode = 0;  // its mode after keep_files, when not 0
  };
  const Entry entries[] = {
      {"My files/placeholder.bin", false, false},
      {"My files/hydrated.txt", false, true, 0644},
      {"My files/dirty.txt", true, true},
      {"My files/uploading.txt", true, true},
      {"My files/edited.txt", true, true},
      {"My files/new.txt", true, true},
      {"My files/.DS_Store", false, true},
      {"My files/sub/~$report.docx", false, true},
      {"My files/replaced.bin", true, true},
      {"My files/empty.bin", false, true},
      {"My files/ro", false, true, 0755},
      {"My files/ro/ro-file.txt", false, true, 0644},
      {"My files/mode-0000", true, true, 0000},
      {"My files/mode-0444", true, true, 0644},
      {"My files/mode-0555", true, true, 0644},
      {"My files/out-link", false, true},
      {"My files/linked", false, true},
      {"Team folders/Design", false, true},
      {"Team folders", false, true},
      {".zimbrel", false, false},
      {"", true, true},  // the root: it holds a file of the user
      {"notes.txt", true, true},
      // Behind links: never touched.
      {"outside/secret.txt", true, true, 0444},
      {"outside2/p.bin", true, true},
      {"Documents/doc.txt", true, true, 0444},
      {"Documents/locked", true, true, 0555},
  };
  const std::vector<std::string> problems = {"dirty.txt",    "edited.txt",   "mode-0000",
                                             "mode-0444",    "mode-0555",    "new.txt",
                                             "replaced.bin", "uploading.txt"};

  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "keep_files" : "without keep_files");
    const core::ConnectionId id = add_with_spaces(keep ? 0x22 : 0x11, std::string(kFileRows));
    const std::filesystem::path root = sync_root(id);
    const std::filesystem::path outside = dir_ / (keep ? "keep" : "drop");
    const std::filesystem::path mine = root / "My files";
    write_placeholder(mine / "placeholder.bin", 10);
    write_file(mine / "hydrated.txt", "hello");
    write_file(mine / "dirty.txt", "dirty");
    write_file(mine / "uploading.txt", "going");
    write_file(mine / "edited.txt", "edited!!");  // not scanned yet: 8 bytes
    write_file(mine / "new.txt", "new");
    write_file(mine / ".DS_Store", "junk");
    write_file(mine / "sub" / "~$report.docx", "junk");
    write_file(mine / "replaced.bin", "abc", std::nullopt);  // saved over a placeholder
    write_file(mine / "empty.bin", "");
    write_file(mine / "ro" / "ro-file.txt", "hello", kSynced, 0444);
    ::chmod((mine / "ro").c_str(), 0555);
    write_file(mine / "mode-0000", "a", kSynced, 0000);
    write_file(mine / "mode-0444", "a", kSynced, 0444);
    write_file(mine / "mode-0555", "a", kSynced, 0555);
    write_file(outside / "outside" / "secret.txt", "secret", kSynced, 0444);
    std::filesystem::create_symlink(outside / "outside", mine / "out-link");
    // A placeholder's folder replaced by a link: its twin outside must stay.
    write_placeholder(outside / "outside2" / "p.bin", 10);
    std::filesystem::create_symlink(outside / "outside2", mine / "linked");
    // The team space's folder replaced by a link to the user's documents.
    write_file(outside / "Documents" / "doc.txt", "mine", kSynced, 0444);
    std::filesystem::create_directories(outside / "Documents" / "locked");
    ::chmod((outside / "Documents" / "locked").c_str(), 0555);
    std::filesystem::create_directories(root / "Team folders");
    std::filesystem::create_symlink(outside / "Documents", root / "Team folders" / "Design");
    write_file(root / "notes.txt", "the user's own");

    sink_->clear();
    open_account_api();
    auto removed = api_->remove_account(id, keep);
    ASSERT_TRUE(removed) << removed.error().text();

    for (const Entry& e : entries) {
      SCOPED_TRACE(e.path);
      const bool behind_link = e.path.starts_with("outside") || e.path.starts_with("Documents");
      const std::filesystem::path path = behind_link ? outside / e.path : root / e.path;
      const bool expected = keep ? e.with_keep : e.without_keep;
      EXPECT_EQ(present(path), expected);
      if (expected && e.kept_mode != 0 && (keep || behind_link)) {
        EXPECT_EQ(mode_of(path), e.kept_mode) << std::oct << mode_of(path);
      }
    }
    if (keep) {
      EXPECT_EQ(mode_of(mine / "mode-0000"), 0000u);
      EXPECT_TRUE(std::filesystem::is_symlink(mine / "out-link"));
      EXPECT_TRUE(preserved().empty());
    } else {
      std::vector<std::string> expected;
      for (const std::string& name : problems) {
        expected.push_back(
            fmt::format("kept {}: its changes were never uploaded", (mine / name).string()));
      }
      EXPECT_EQ(preserved(), expected);
    }
    EXPECT_FALSE(present(connection_folder(id)));
    EXPECT_FALSE(api_->get_session(id));
    EXPECT_FALSE(stored_token(id));
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

TEST_F(AccountRemovalTest, AFullySyncedRootGoesWhole) {
  const core::ConnectionId id = add_with_spaces(
      0x31,
      "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
      "local_state, local_size, local_mtime) VALUES "
      "(2, x'01000000000000000000000000000000', x'b2000000000000000000000000000000', 1, 'a.txt', "
      "1, 5, 1, 1, 5, 1600000000123000),"
      "(3, x'02000000000000000000000000000000', x'b3000000000000000000000000000000', 100, 'b.txt', "
      "1, 5, 1, 1, 5, 1600000000123000);");
  const std::filesystem::path root = sync_root(id);
  write_file(root / "My files" / "a.txt", "hello", kSynced, 0444);
  write_file(root / "Team folders" / "Design" / "b.txt", "hello", kSynced, 0444);
  ::chmod((root / "Team folders" / "Design").c_str(), 0555);
  std::filesystem::create_directories(root / "Teams");
  // An extra file and folder in the connection folder go with it.
  std::ofstream(connection_folder(id) / "extra") << "x";
  std::filesystem::create_directories(connection_folder(id) / "leftover" / "deep");
  open_account_api();
  ASSERT_TRUE(session(id)->engine);

  auto removed = api_->remove_account(id, false);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_FALSE(present(root));
  EXPECT_FALSE(present(connection_folder(id)));
  EXPECT_TRUE(preserved().empty());
  // Unlinked with the engine's own client, revoked on the server's side.
  auto deletes = server_.requests("DELETE", "/auth/device");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].header("authorization"), "Bearer " + device_.token);
  EXPECT_EQ(devices_named("device 49"), 0u);
  EXPECT_TRUE(api_->list_connections().empty());
}

TEST_F(AccountRemovalTest, AConnectionInUseIsLeftAsItWas) {
  const core::ConnectionId id = add_with_spaces(0x41, "");
  write_file(sync_root(id) / "My files" / "new.txt", "new");
  open_account_api();
  const std::filesystem::path lock_folder = connection_folder(id);

  // Another operation of this process holds the session.
  std::shared_ptr<api::Session> held = session(id);
  auto busy = api_->remove_account(id, false);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), CoreError::Kind::FileInUse);
  // Registered and closed, its engine still running.
  EXPECT_TRUE(held->closed());
  EXPECT_TRUE(api_->get_session(id));
  EXPECT_EQ(api_->get_status(id).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_FALSE(held->engine->shutdown.is_fired());
  held.reset();
  api_->shutdown_all_sessions();
  api_.reset();

  // A daemon in another process runs the engine.
  ChildProcess daemon("hold-engine-lock", {lock_folder.native()});
  ASSERT_EQ(daemon.read_line(), "held");
  open_account_api();
  ASSERT_FALSE(session(id)->engine_lock);
  auto elsewhere = api_->remove_account(id, false);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind(), CoreError::Kind::FileInUse);
  EXPECT_TRUE(session(id)->closed());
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
  EXPECT_EQ(int_of(tx.connection(), "SELECT count(*) FROM meta WHERE key = 'revoked'"), 0);
}

TEST_F(AccountRemovalTest, AConnectionThatDidNotOpenIsRemovedFromDisk) {
  struct Case {
    std::string name;
    ConnectionSpec spec;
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
    server_.clear_requests();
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
  ASSERT_FALSE(session(id)->engine);
  auto removed = api_->remove_account(id, true);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
  EXPECT_FALSE(present(connection_folder(id)));
  EXPECT_FALSE(stored_token(id));
  // keep_files: the (empty) root stays.
  EXPECT_TRUE(present(sync_root(id)));
}

TEST_F(AccountRemovalTest, ARevokedRowThatCannotBeWrittenLeavesTokenAndFiles) {
  const core::ConnectionId id = add_with_spaces(0x81, "");
  write_file(sync_root(id) / "My files" / "new.txt", "new");
  {
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
    ASSERT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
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
    core::store::Tx tx = session(id)->db->lock();
    ASSERT_TRUE(tx.execute_batch("DROP TRIGGER refuse_revoked;"));
  }
  auto again = api_->remove_account(id, false);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(stored_token(id));
  EXPECT_FALSE(present(connection_folder(id)));
  EXPECT_TRUE(present(sync_root(id) / "My files" / "new.txt"));
}

TEST_F(AccountRemovalTest, RefusalsChangeNothing) {
  const core::ConnectionId id = add_connection({.fill = 0x71});
  api::CoreConfig observer = account_config();
  observer.observer = true;
  open_api(observer, account_seams());
  auto refused = api_->remove_account(id, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CoreError::Kind::NotEngineProcess);
  EXPECT_FALSE(session(id)->closed());
  api_->shutdown_all_sessions();
  api_.reset();

  open_account_api();
  const core::ConnectionId unknown = connection_id_of(0x72);
  std::filesystem::create_directories(connection_folder(unknown));
  auto missing = api_->remove_account(unknown, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "not found: connection " + unknown.to_string());
  EXPECT_TRUE(present(connection_folder(unknown)));
  EXPECT_FALSE(present(connection_folder(unknown) / "engine.lock"));
  EXPECT_TRUE(present(connection_folder(id) / "state.db"));
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
}

}  // namespace
}  // namespace zimbrel::testing
