// Adding an account by password: what a new connection holds, what a refused login leaves (nothing)
// and what a failure after the login leaves (the device unlinked again, the sync root).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "account_fixture.hpp"
#include "api/connection_dirs.hpp"
#include "api/create_connection.hpp"
#include "api/file_secret_store.hpp"
#include "api/secret_store.hpp"
#include "api/sync_root_choice.hpp"
#include "db_values.hpp"
#include "store/connection_record.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;
using drive_server::Fault;
using drive_server::FaultRule;

// A secret store whose store always fails, as a locked keyring would.
class RefusingSecretStore final : public api::SecretStore {
 public:
  core::Result<std::optional<std::string>> lookup(std::string_view) const override {
    return std::nullopt;
  }
  core::Result<void> store(std::string_view, std::string_view) const override {
    // The case "token cannot be stored" below expects this text, with "secret store: " in front of
    // it.
    return core::fail(CoreError::secret_store("the keyring is locked"));
  }
  // Succeeds, as lookup does, so that storing is the one operation that fails.
  core::Result<void> clear(std::string_view) const override { return {}; }
};

// A daemon's tick meeting a connection while it is being made: it tries the engine lock of every
// folder under `connections` when the token is stored, after the database, and keeps what it
// takes, as the daemon would run that engine.
class LockProbingSecretStore final : public api::SecretStore {
 public:
  LockProbingSecretStore(const std::filesystem::path& secrets, std::filesystem::path connections)
      : files_(secrets), connections_(std::move(connections)) {}
  core::Result<std::optional<std::string>> lookup(std::string_view key) const override {
    return files_.lookup(key);
  }
  core::Result<void> store(std::string_view key, std::string_view value) const override {
    // The folder of connections must exist by the time a token is stored, since this iterator
    // throws on a missing directory.
    for (const auto& entry : std::filesystem::directory_iterator(connections_)) {
      // Counted whether or not the lock is obtained, so a test can tell "nothing taken" from
      // "nothing there to try".
      ++tried;
      auto lock = core::store::take_engine_lock(entry.path());
      // The outer test is for the call having worked, the inner one for a lock having been
      // obtained. The lock is moved into the vector so that it outlives this loop.
      if (lock && *lock) taken.push_back(std::move(**lock));
    }
    // The token is really stored after the probing, so that adding the account can carry on to its
    // end.
    return files_.store(key, value);
  }
  core::Result<void> clear(std::string_view key) const override { return files_.clear(key); }

  // Mutable because store is const in the interface, yet has to record what it saw.
  mutable int tried = 0;
  mutable std::vector<core::store::EngineLock> taken;

 private:
  api::FileSecretStore files_;
  std::filesystem::path connections_;
};

// The login answer with `edit` applied to its JSON.
Fault edited_login(std::function<void(nlohmann::json&)> edit) {
  // The closure owns `edit`, since it runs later, when the server answers a login. Whatever `edit`
  // itself captured by reference must still be alive then.
  return Fault::rewrite([edit = std::move(edit)](const std::string& body) {
    nlohmann::json j = nlohmann::json::parse(body);
    edit(j);
    return j.dump();
  });
}

// Reads through a transaction of its own, so the caller must not be holding one on this database.
// The key is pasted into the SQL text and must therefore be a plain name such as "mode", without
// quotes.
std::optional<std::string> setting_of(core::store::StateDb& db, const std::string& key) {
  core::store::Tx tx = db.lock();
  return text_of(tx.connection(), "SELECT value FROM settings WHERE key = '" + key + "'");
}

class AccountAddTest : public AccountTest {
 protected:
  // Set by a case's arrange step and acted on only after the api is open, because arrange runs
  // before that.
  bool connections_file_ = false;
  // Null when the connection has no open session here; callers that dereference the result rely on
  // a successful add.
  std::shared_ptr<core::store::StateDb> db_of(const core::ConnectionId& id) {
    auto s = session(id);
    return s ? s->db : nullptr;
  }
};

// Follows one successful add through everything it leaves: the running session, the login request,
// the stored record, the settings and the token.
TEST_F(AccountAddTest, ALoginBecomesAConnectionWhoseEngineRunsHere) {
  open_account_api();
  api::AddAccountRequest request = login_request();
  // The padding mixes ASCII white space with a no-break space here and an em space in the device
  // name, so trimming only ASCII would fail the body check below.
  request.email = "\u00a0 ann@example.com\t";
  request.device_name = "  laptop \u2003";
  const std::filesystem::path root = *request.sync_root;

  auto id = api_->add_account(request);
  ASSERT_TRUE(id) << id.error().text();
  auto s = session(*id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->engine);
  EXPECT_TRUE(s->engine_lock);
  // An engine object alone would not show that it runs; this waits for its first full scan.
  EXPECT_TRUE(actions_->wait_for("full_pass scan"));

  // The login: trimmed texts, no totp member, linux and the client's version.
  auto logins = server_.requests("POST", "/auth/device/login");
  ASSERT_EQ(logins.size(), 1u);
  // Compared as whole text, so the order of the members and the absence of others are checked as
  // well.
  EXPECT_EQ(logins[0].body,
            R"({"email":"ann@example.com","password":"secret","device_name":"laptop",)"
            R"("platform":"linux","client_version":"0.1.1"})");
  ASSERT_EQ(devices_named("laptop"), 1u);

  // The record as stored, the sync root resolved.
  EXPECT_EQ(s->record.server_url, server_.base_url());
  EXPECT_EQ(s->record.email, "ann@example.com");
  EXPECT_EQ(s->record.display_name, "ann");
  EXPECT_EQ(s->record.device_name, "laptop");
  // canonical throws for a path that does not exist, so this also depends on the add having made
  // the folder.
  EXPECT_EQ(s->record.sync_root, std::filesystem::canonical(root));
  EXPECT_TRUE(std::filesystem::is_directory(root));
  // Without a mode: all_local; the client's empty locale is a row all the same.
  EXPECT_EQ(setting_of(*s->db, "mode"), "all_local");
  // An empty text is not the same as none: a nullopt would not equal "" here.
  EXPECT_EQ(setting_of(*s->db, "locale"), "");

  // The token under the connection's key authorises the new device.
  api::FileSecretStore secrets(home_ / "secrets");
  // Looked up through a second store opened on the same folder, which shows that the token reached
  // the disk and is not just held in memory by the api.
  auto token = secrets.lookup(api::device_token_key(*id));
  ASSERT_TRUE(token && *token);
  bool found = false;
  // Any device of the server may match, since the fixture can have linked others before this one.
  for (const auto& device : server_.devices()) found |= device.token == **token;
  EXPECT_TRUE(found);
  // Unlinking belongs to the failure path; a successful add must not send it.
  EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
}

// Once its folder holds a database, another process's daemon lists the new connection: the engine
// lock must be this process's by then, or the daemon takes it and the first sync here fails.
TEST_F(AccountAddTest, TheEngineLockIsHeldBeforeTheDatabaseShowsTheConnection) {
  auto probe = std::make_shared<LockProbingSecretStore>(home_ / "secrets", home_ / "connections");
  api::CoreConfig config = account_config();
  config.secret_store = probe;
  open_api(config, account_seams());

  auto id = api_->add_account(login_request());
  ASSERT_TRUE(id) << id.error().text();
  // One folder was there when the token was stored. Without this check the next one would also
  // pass if the probe had found nothing to try.
  EXPECT_EQ(probe->tried, 1);
  // The probe tried the lock and did not get it, so it was already held at that moment.
  EXPECT_TRUE(probe->taken.empty());
  auto s = session(*id);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->engine_lock);
  EXPECT_TRUE(s->engine);
}

// No mode and an explicit AllLocal end in the same stored text; SaveSpace is the case that shows a
// given mode replacing the default.
TEST_F(AccountAddTest, AModeIsWrittenOnlyWhenGiven) {
  struct Case {
    std::optional<core::SyncMode> mode;
    std::string stored;
  };
  const Case cases[] = {
      {std::nullopt, "all_local"},
      {core::SyncMode::SaveSpace, "save_space"},
      {core::SyncMode::AllLocal, "all_local"},
  };
  open_account_api();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    api::AddAccountRequest request = login_request();
    request.mode = c.mode;
    // The accounts are all added to one api, so each needs its own root: a repeated one would be
    // refused as already in use.
    request.sync_root = dir_ / ("root-" + std::to_string(n++));
    auto id = api_->add_account(request);
    ASSERT_TRUE(id) << id.error().text();
    EXPECT_EQ(setting_of(*db_of(*id), "mode"), c.stored);
    EXPECT_EQ(session(*id)->record.mode, c.mode.value_or(core::SyncMode::AllLocal));
  }
}

// Unlike the email and the device name, these two are not trimmed, as a space can be part of a
// password.
TEST_F(AccountAddTest, PasswordAndCodeAreSentAsGiven) {
  // The user is registered with the spaces included, so the login depends on their being sent.
  server_.add_user("bo@example.com", " pass word ", " 123456");
  open_account_api();
  api::AddAccountRequest request = login_request();
  request.email = "bo@example.com";
  request.password = " pass word ";
  request.totp = " 123456";
  auto id = api_->add_account(request);
  ASSERT_TRUE(id) << id.error().text();
  auto logins = server_.requests("POST", "/auth/device/login");
  ASSERT_EQ(logins.size(), 1u);
  // The fragment runs from the password to the comma after the code, so it also fixes that totp
  // directly follows the password when one is given.
  EXPECT_NE(logins[0].body.find(R"("password":" pass word ","totp":" 123456",)"), std::string::npos)
      << logins[0].body;
}

// Covers refusals made before any request is sent and refusals by the server. Either way no device
// exists yet, so there must be nothing to unlink and nothing left on disk.
TEST_F(AccountAddTest, ARefusalCreatesNothing) {
  server_.add_user("tom@example.com", "pw", "654321");
  struct Case {
    std::string name;
    bool observer = false;
    std::string email = "ann@example.com";
    std::string password = "secret";
    std::string device_name = "laptop";
    std::string server_url;  // empty: the test server's
    std::string error;
    // When set, the error's kind and code are compared in place of `error`, so the wording of the
    // server's message is left open.
    std::optional<core::ErrorCode> server_code;
    bool login_sent = false;
  };
  const Case cases[] = {
      {.name = "observer", .observer = true, .error = CoreError::not_engine_process().text()},
      // The name is checked before the address.
      {.name = "blank device name",
       .device_name = " \t\u00a0",
       .server_url = "ftp://nowhere",
       .error = "invalid input: device name must not be empty"},
      {.name = "unusable address",
       .server_url = "http://example.com",
       .error = "invalid input: plain http is only allowed for loopback addresses; use https"},
      {.name = "wrong password",
       .password = "wrong",
       .server_code = core::ErrorCode::Unauthorized,
       .login_sent = true},
      {.name = "code needed",
       .email = "tom@example.com",
       .password = "pw",
       .server_code = core::ErrorCode::TotpRequired,
       .login_sent = true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server lives through all the cases, so its log is emptied to make the counts below those
    // of this case alone.
    server_.clear_requests();
    api::CoreConfig config = account_config();
    config.observer = c.observer;
    open_api(config, account_seams());
    api::AddAccountRequest request = login_request();
    request.email = c.email;
    request.password = c.password;
    request.device_name = c.device_name;
    if (!c.server_url.empty()) request.server_url = c.server_url;

    auto id = api_->add_account(request);
    ASSERT_FALSE(id);
    if (c.server_code) {
      EXPECT_EQ(id.error().kind(), CoreError::Kind::Server);
      EXPECT_EQ(id.error().server_code(), c.server_code);
    } else {
      EXPECT_EQ(id.error().text(), c.error);
    }
    EXPECT_EQ(count_requests("POST", "/auth/device/login"), c.login_sent ? 1u : 0u);
    // A refused login made no device, so an unlink request here would be a mistake.
    EXPECT_EQ(count_requests("DELETE", "/auth/device"), 0u);
    EXPECT_EQ(devices_named("laptop"), 0u);
    EXPECT_EQ(connection_folders(), 0u);
    EXPECT_EQ(stored_secrets(), 0u);
    EXPECT_FALSE(std::filesystem::exists(*request.sync_root));
    // The next case opens another api on the same home, so this one's sessions are shut down and
    // the api released first.
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

// The label is the trimmed display name, or the server's name if nothing is left after trimming.
// Separators and the colon become underscores: " a/b:c\d " is trimmed to "a/b:c\d" and gives
// "a_b_c_d", one folder name instead of a nested path.
TEST_F(AccountAddTest, TheDefaultFolderIsLabelledWithTheNameOrTheServer) {
  struct Case {
    std::string display_name;
    std::string folder;
  };
  const Case cases[] = {
      {"Ann Smith", "zimbrel Drive - Ann Smith"},
      {" \t ", "zimbrel Drive - zimbrel-test-server"},
      {" a/b:c\\d ", "zimbrel Drive - a_b_c_d"},
  };
  open_account_api();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    // The lambda holds `c` by reference; that works because the login it edits happens within this
    // same pass of the loop.
    const int rule = server_.add_fault({.method = "POST",
                                        .path = "/auth/device/login",
                                        .fault = edited_login([&](nlohmann::json& j) {
                                          j["user"]["display_name"] = c.display_name;
                                        })});
    api::AddAccountRequest request = login_request();
    // Without a root in the request, the default folder under the home directory is chosen.
    request.sync_root.reset();
    auto id = api_->add_account(request);
    ASSERT_TRUE(id) << id.error().text();
    // Shows that this login got the edited name, so the folder was not derived from the user's
    // usual one.
    EXPECT_EQ(server_.fault_hits(rule), 1);
    const std::filesystem::path expected = dir_ / "user-home" / c.folder;
    EXPECT_TRUE(std::filesystem::is_directory(expected));
    EXPECT_EQ(session(*id)->record.sync_root, std::filesystem::canonical(expected));
  }
}

// The folder is judged only after the login has succeeded, so each refusal here must also undo
// that login. Overlap counts in both directions: a root may neither lie inside another
// connection's root nor contain it, and the same holds for the state folder.
TEST_F(AccountAddTest, AFolderInUseIsRefusedAndTheNewDeviceUnlinked) {
  open_account_api();
  auto first = api_->add_account(login_request());
  ASSERT_TRUE(first) << first.error().text();
  const std::filesystem::path root = *login_request().sync_root;
  // A second path to the first root, which comparing path texts alone would not recognise.
  std::filesystem::create_symlink(root, dir_ / "link-to-drive");
  const std::string in_use = "invalid input: another connection already uses this folder";
  const std::string state_home =
      fmt::format("invalid input: this folder contains or lies inside the client's state folder {}",
                  std::filesystem::canonical(home_).string());

  // The first three roots spell the same folder differently, the next ones reach it or its inside
  // through links and missing folders, and the last ones overlap from above or touch the state
  // folder.
  struct Case {
    std::string name;
    std::filesystem::path root;
    std::string error;
  } cases[] = {
      {"trailing slash", root.string() + "/", in_use},
      {"dot and double slash", root.parent_path().string() + "//./Drive", in_use},
      {"a way back up", root.parent_path() / ".." / root.parent_path().filename() / "Drive",
       in_use},
      // Another name of the folder is the same folder.
      {"a link to it", dir_ / "link-to-drive", in_use},
      {"a folder inside it, not yet made", root / "Mijn bestanden", in_use},
      {"a folder inside it through the link", dir_ / "link-to-drive" / "sub", in_use},
      {"a folder holding it", root.parent_path(), in_use},
      {"the state folder", home_, state_home},
      {"a folder inside the state folder", home_ / "Drive", state_home},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    api::AddAccountRequest request = login_request();
    request.sync_root = c.root;
    auto id = api_->add_account(request);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.error);
    // One unlink for the one login of this case; the log was cleared above.
    EXPECT_EQ(count_requests("DELETE", "/auth/device"), 1u);
    EXPECT_EQ(devices_named("laptop"), 1u);  // the first connection's only
    // Neither folder existed before, so the refusal must come before any directory is made.
    // Otherwise a refused request would leave an empty folder inside a synced one.
    EXPECT_FALSE(std::filesystem::exists(root / "Mijn bestanden"));
    EXPECT_FALSE(std::filesystem::exists(home_ / "Drive"));
  }
  EXPECT_EQ(api_->list_connections().size(), 1u);
}

// The roots compared are those of every connection of the home, open here or not (one whose
// token is missing opens nowhere), and a folder whose ".zimbrel" names another connection is
// that connection's. One of another home (or of a home lost) is refused with the way to free it.
TEST_F(AccountAddTest, ARootOfAConnectionNotOpenOrRecordedForAnotherIsRefused) {
  // Without a token this connection has a record and a root but gets no session, so only its
  // stored record can reveal the conflict.
  const core::ConnectionId closed = add_connection({.fill = 0x61, .token = false});
  const std::filesystem::path recorded = dir_ / "recorded";
  const std::filesystem::path ours = dir_ / "recorded-here";
  // Both folders carry the same kind of record and differ in the owner: 0x62 is unknown to this
  // home, while `closed` is one of its own connections. That difference decides whether the
  // message explains how to free the folder.
  for (const auto& [folder, owner] :
       {std::pair{recorded, connection_id_of(0x62)}, std::pair{ours, closed}}) {
    std::filesystem::create_directories(folder / ".zimbrel");
    std::ofstream(folder / ".zimbrel" / "connection") << owner.to_string() << "\n";
  }
  open_account_api();
  // The premise of the test: were this connection open, the cases below would say nothing about
  // connections that are not.
  ASSERT_FALSE(api_->get_session(closed));

  struct Case {
    std::string name;
    std::filesystem::path root;
    std::string error;
  } cases[] = {
      {"a folder inside a root not open", sync_root(closed) / "sub",
       "invalid input: another connection already uses this folder"},
      {"a folder recorded for a connection of another home", recorded,
       "invalid input: this folder belongs to another connection: " +
           connection_id_of(0x62).to_string() + ", which this client does not have; remove " +
           (recorded / ".zimbrel" / "connection").string() + " to sync the folder here"},
      {"a folder recorded for a connection of this home", ours,
       "invalid input: this folder belongs to another connection: " + closed.to_string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clear_requests();
    api::AddAccountRequest request = login_request();
    request.sync_root = c.root;
    auto id = api_->add_account(request);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().text(), c.error);
    EXPECT_EQ(count_requests("DELETE", "/auth/device"), 1u);
  }
  // Just the folder of `closed` is left, so the refused attempts have removed whatever they made
  // for themselves.
  EXPECT_EQ(connection_folders(), 1u);

  // The way out given: without the record the folder is the new connection's.
  std::filesystem::remove(recorded / ".zimbrel" / "connection");
  api::AddAccountRequest request = login_request();
  request.sync_root = recorded;
  auto id = api_->add_account(request);
  ASSERT_TRUE(id) << id.error().text();
  // The connection without a session and the new one.
  EXPECT_EQ(connection_folders(), 2u);
}

// "." names no folder by itself and has to be made absolute before the comparison; compared as
// text it would match no stored root.
TEST_F(AccountAddTest, ARelativeRootIsComparedFromTheWorkingDirectory) {
  open_account_api();
  auto first = api_->add_account(login_request());
  ASSERT_TRUE(first) << first.error().text();

  // As `--root .` run inside the first connection's folder.
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(*login_request().sync_root);
  api::AddAccountRequest request = login_request();
  request.sync_root = ".";
  auto second = api_->add_account(request);
  // The working directory belongs to the whole process, so it is restored before the assertions,
  // which could leave the test early and pass the change on to later tests.
  std::filesystem::current_path(before);

  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "invalid input: another connection already uses this folder");
  EXPECT_EQ(api_->list_connections().size(), 1u);
}

// Lets the add fail at different steps, each after a successful login. What belongs to the new
// connection must be undone, whereas a sync root already made stays.
TEST_F(AccountAddTest, AFailureAfterTheLoginUnlinksTheDeviceAndKeepsTheRoot) {
  // A plain file in the place of a parent folder: no directory can be made beneath it, whatever
  // the permissions.
  std::ofstream(dir_ / "a-file") << "x";
  struct Case {
    std::string name;
    // Changes the config and the request before the api is opened with them. A case that needs
    // something done later sets a flag instead.
    std::function<void(api::CoreConfig&, api::AddAccountRequest&)> arrange;
    std::string error;  // empty: only the kind is checked
    CoreError::Kind kind;
    // Tells how far the add got: the root is made before the connection's folder, the token and
    // the session, so it exists when one of those three fails.
    bool root_made;
  };
  const Case cases[] = {
      {"no home",
       [this](auto&, auto& r) {
         // With no HOME and no explicit root there is nothing to build the default folder from.
         env_.clear();
         r.sync_root.reset();
       },
       "invalid input: no home directory; pass an explicit sync root",
       CoreError::Kind::InvalidInput, false},
      {"root cannot be made", [this](auto&, auto& r) { r.sync_root = dir_ / "a-file" / "Drive"; },
       "", CoreError::Kind::Io, false},
      {"connection folder cannot be made",
       // Once the api is open: a file where the folder of connections goes.
       [this](auto&, auto&) { connections_file_ = true; }, "", CoreError::Kind::Io, true},
      {"token cannot be stored",
       [](api::CoreConfig& c, auto&) { c.secret_store = std::make_shared<RefusingSecretStore>(); },
       "secret store: the keyring is locked", CoreError::Kind::SecretStore, true},
      {"session cannot be opened",
       [this](auto&, auto&) {
         // 3000 lies inside the allowed range but between the powers 2048 and 4096, so it is
         // refused for its form. The login itself succeeds; its answer proves unusable when the
         // session is opened.
         server_.add_fault({.method = "POST",
                            .path = "/auth/device/login",
                            .fault = edited_login(
                                [](nlohmann::json& j) { j["server_info"]["chunk_avg"] = 3000; })});
       },
       "protocol: server announced unusable chunk parameters: chunk_avg must be a power of two "
       "between 256 B and 4 MiB",
       CoreError::Kind::Protocol, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A home of its own for each case; the server's log and faults start empty.
    home_ = dir_ / ("home-" + std::to_string(n++));
    std::filesystem::create_directories(home_);
    // Set again for every case, since the first one empties the environment.
    env_["HOME"] = (dir_ / "user-home").string();
    server_.clear_requests();
    server_.clear_faults();
    api::CoreConfig config = account_config();
    api::AddAccountRequest request = login_request();
    connections_file_ = false;
    // Must follow clear_faults, which would otherwise remove the fault that a case adds here, and
    // precede open_api, which takes the config.
    c.arrange(config, request);
    open_api(config, account_seams());
    // A plain file under this name keeps the folder for connections from being created.
    if (connections_file_) std::ofstream(home_ / "connections") << "x";

    auto id = api_->add_account(request);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().kind(), c.kind) << id.error().text();
    if (!c.error.empty()) {
      EXPECT_EQ(id.error().text(), c.error);
    }

    // Unlinked with its own new token: the server has forgotten the device.
    auto deletes = server_.requests("DELETE", "/auth/device");
    // Stops the test unless there is exactly one request, because the next lines read its header.
    ASSERT_EQ(deletes.size(), 1u);
    const std::string bearer = deletes[0].header("authorization").value_or("");
    // The fixture's own device has a token too; using that one would unlink the wrong device.
    EXPECT_NE(bearer, "Bearer " + device_.token);
    // Dropping the 7 characters of "Bearer " leaves the bare token, which must not appear in the
    // error text shown to the user.
    EXPECT_EQ(id.error().text().find(bearer.substr(7)), std::string::npos);
    EXPECT_EQ(devices_named("laptop"), 0u);
    EXPECT_TRUE(api_->list_connections().empty());
    EXPECT_EQ(stored_secrets(), 0u);
    // In one case this path is the plain file written above, so there are no folders to count.
    if (std::filesystem::is_directory(home_ / "connections")) {
      EXPECT_EQ(connection_folders(), 0u);
    }
    // The case without a home has no root in its request, hence no path to look at.
    if (request.sync_root) {
      EXPECT_EQ(std::filesystem::is_directory(*request.sync_root), c.root_made);
    }
    // Ends this case's sessions before the loop moves home_ on and opens the next api.
    api_->shutdown_all_sessions();
    api_.reset();
  }
}

}  // namespace
}  // namespace zimbrel::testing
