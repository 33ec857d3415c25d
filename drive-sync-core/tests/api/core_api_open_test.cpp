// The CoreApi's registry and the opening of sessions: which side a connection opens on, what an
// open needs and what a failed one leaves behind.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "api/chunk_params.hpp"
#include "api/connection_dirs.hpp"
#include "api/open_session.hpp"
#include "api/revocation.hpp"
#include "api/secret_store.hpp"
#include "core_api_test.hpp"
#include "db_values.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "store/engine_lock.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;

// A secret store that counts look-ups and keeps its secrets in memory.
class CountingSecretStore final : public api::SecretStore {
 public:
  // An unknown key is a success holding nullopt, not an error. The count goes up before the
  // search, so misses count too.
  core::Result<std::optional<std::string>> lookup(std::string_view key) const override {
    std::lock_guard lock(mu_);
    ++lookups_;
    auto found = secrets_.find(std::string(key));
    if (found == secrets_.end()) return std::nullopt;
    return found->second;
  }
  core::Result<void> store(std::string_view key, std::string_view secret) const override {
    std::lock_guard lock(mu_);
    secrets_[std::string(key)] = std::string(secret);
    return {};
  }
  // Clearing a key that is not there changes nothing and still succeeds.
  core::Result<void> clear(std::string_view key) const override {
    std::lock_guard lock(mu_);
    secrets_.erase(std::string(key));
    return {};
  }
  int lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }

 private:
  // Guards both members below. They are mutable because the interface's methods are const, even
  // those that store and clear.
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string> secrets_;
  mutable int lookups_ = 0;
};

// Tries to take the lock and lets go of it again when the local result ends, so a later open can
// still get it. A lock held by someone else and an error while taking it both give false.
bool lock_is_free(const std::filesystem::path& folder) {
  auto taken = core::store::take_engine_lock(folder);
  return taken && taken->has_value();
}

// A file that can't be opened gives an empty string, so a missing record shows up as a failed
// comparison and not as an exception.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string not_found_text(const core::ConnectionId& id) {
  return CoreError::not_found("connection " + id.to_string()).text();
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CoreApiOpenTest : public CoreApiTest {};

// The ids are added out of order, so the order of creation can't pass for the right one. 0xF0 also
// shows that bytes compare as unsigned: as a signed byte it is -16 and would come before 0x0A.
TEST_F(CoreApiOpenTest, ConnectionsAreListedByTheirBytesAndStrayEntriesIgnored) {
  const core::ConnectionId high = add_connection({.fill = 0xF0});
  const core::ConnectionId low = add_connection({.fill = 0x0A});
  const core::ConnectionId middle = add_connection({.fill = 0x7B});
  const std::filesystem::path connections = home_ / "connections";
  // Named like a connection but without state.db; a file named like one; a name that is no id.
  std::filesystem::create_directories(connections / connection_id_of(0x33).to_string());
  std::ofstream(connections / connection_id_of(0x44).to_string()) << "x";
  std::filesystem::create_directories(connections / "not-an-id");
  std::ofstream(connections / "not-an-id" / "state.db") << "x";

  auto ids = api::list_connection_ids(home_);
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<core::ConnectionId>{low, middle, high}));
}

// A home without a connections folder is the normal state before the first account, hence an empty
// registry and no error. The next test has the opposite case, where something is there but can't
// be read.
TEST_F(CoreApiOpenTest, NoConnectionsFolderGivesAnEmptyRegistry) {
  open_api();
  EXPECT_TRUE(api_->list_connections().empty());
  auto missing = api_->get_session(connection_id_of(0x01));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), not_found_text(connection_id_of(0x01)));
}

// An empty registry would look as if there were no accounts, so create() has to report the
// failure.
TEST_F(CoreApiOpenTest, AnUnreadableConnectionsFolderFailsTheConstructor) {
  std::ofstream(home_ / "connections") << "not a folder";
  auto made = api::CoreApi::create(std::make_unique<common::Runtime>(), config(), seams());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), CoreError::Kind::Io);
}

// Listing reads the id from the folder name in either case, while the session is missing from the
// registry after the open. The fill 0xAB has letters in its hex form; one such as 0x11 would look
// the same in upper case and test nothing.
TEST_F(CoreApiOpenTest, AnUpperCaseFolderIsListedButCannotBeOpened) {
  const core::ConnectionId id = add_connection({.fill = 0xAB});
  const std::filesystem::path lower = connection_folder(id);
  std::string upper_name = id.to_string();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::filesystem::rename(lower, home_ / "connections" / upper_name);

  auto ids = api::list_connection_ids(home_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<core::ConnectionId>{id});
  open_api();
  EXPECT_FALSE(api_->get_session(id));
}

// The engine side of an open: the session holds both the engine and the lock, and as long as it is
// registered nobody else can take that lock.
TEST_F(CoreApiOpenTest, AnEngineSideOpenRunsTheEngineHere) {
  const core::ConnectionId id = add_connection();
  open_api();
  auto s = session(id);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->engine);
  EXPECT_TRUE(s->engine_lock);
  EXPECT_FALSE(s->closed());
  EXPECT_EQ(s->record.email, "ann@example.com");
  // The engine's first command reaches its run loop.
  EXPECT_TRUE(actions_->wait_for("full_pass scan"));
  auto status = api_->get_status(id);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(status->engine_here);
  EXPECT_FALSE(lock_is_free(connection_folder(id)));
}

// The locks are free here, so it is the observer setting alone that makes both sessions read-side.
// Not even the lock file may appear, as an observer must not get in the way of a process that
// wants to run the engine.
TEST_F(CoreApiOpenTest, AnObserverOpensEverythingReadSideWithoutTouchingTheLock) {
  const core::ConnectionId first = add_connection({.fill = 0x11});
  const core::ConnectionId second = add_connection({.fill = 0x22});
  api::CoreConfig observer = config();
  observer.observer = true;
  open_api(observer, seams());
  for (const core::ConnectionId& id : {first, second}) {
    SCOPED_TRACE(id.to_string());
    auto s = session(id);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->engine);
    EXPECT_FALSE(s->engine_lock);
    EXPECT_FALSE(std::filesystem::exists(connection_folder(id) / "engine.lock"));
  }
  // Counterpart of the wait in the test before: no engine was started, so no run loop asked for a
  // scan.
  EXPECT_EQ(actions_->count("full_pass scan"), 0u);
}

// Depends on the lock keeping out a second holder within one process too; without that, two
// CoreApis here could not stand in for two processes.
TEST_F(CoreApiOpenTest, ASecondOpenWhileTheEngineRunsElsewhereIsReadSide) {
  const core::ConnectionId id = add_connection();
  open_api();
  ASSERT_TRUE(session(id)->engine);

  // Another CoreApi finds the lock held, as another process would.
  auto other = api::CoreApi::create(std::make_unique<common::Runtime>(), config(), seams());
  // Finding the lock held is no failure: the second CoreApi comes up and has a session for the
  // connection, without engine and lock.
  ASSERT_TRUE(other) << other.error().text();
  auto read_side = (*other)->get_session(id);
  ASSERT_TRUE(read_side);
  EXPECT_FALSE((*read_side)->engine);
  EXPECT_FALSE((*read_side)->engine_lock);
  auto status = (*other)->get_status(id);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->engine_here);
  // Its push state is the engine's, which connects when it will: not this side's to assert.
}

// The connection has no token either, but being revoked is settled before the token matters: the
// open succeeds, whereas AMissingDeviceTokenLeavesTheConnectionOutAndItsLockFree shows that the
// same gap fails the open of a connection that is not revoked.
TEST_F(CoreApiOpenTest, ARevokedConnectionKeepsItsLockWithoutEngineOrTokenLookUp) {
  const core::ConnectionId id = add_connection({.token = false, .revoked = true});
  auto secrets = std::make_shared<CountingSecretStore>();
  api::CoreConfig counted = config();
  counted.secret_store = secrets;
  open_api(counted, seams());

  auto s = session(id);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->engine);
  EXPECT_TRUE(s->engine_lock);
  EXPECT_EQ(secrets->lookups(), 0);
  EXPECT_FALSE(lock_is_free(connection_folder(id)));
  // This process holds the lock: no other process runs the engine.
  auto status = api_->get_status(id);
  ASSERT_TRUE(status);
  // engine_here follows the lock and not the engine: it is true here with no engine at all, and
  // the state and the error text tell the user why nothing syncs.
  EXPECT_TRUE(status->engine_here);
  EXPECT_EQ(status->state, core::events::EngineState::Error);
  EXPECT_EQ(status->last_error, std::string(api::kRevokedConnectionText));
}

// A sync root replaced by a link after the connection was made: two engines in one folder would
// copy each other's files without end, or one would read the other's files as its own and
// upload them (and delete its own on the server). Which connection opens first must not decide
// which one syncs: both are refused, each naming the other, whichever of them holds the link.
TEST_F(CoreApiOpenTest, RootsThatNowOverlapThroughALinkStartNeitherEngineAndNameEachOther) {
  struct Case {
    const char* name;
    bool low_is_linked;  // the link stands at the root of the connection with the lower id
    bool inside;         // the link leads into a folder of the other root, not to the root
  } cases[] = {
      {"the higher id's root is a link to the lower's", false, false},
      {"the lower id's root is a link to the higher's", true, false},
      {"the lower id's root is a link into the higher's", true, true},
  };
  // Counts up through all cases, so low gets the smaller id in each pair: 0x10 and 0x11, then 0x12
  // and 0x13, then 0x14 and 0x15.
  std::uint8_t fill = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ConnectionId low = add_connection({.fill = fill++});
    const core::ConnectionId high = add_connection({.fill = fill++});
    const core::ConnectionId linked = c.low_is_linked ? low : high;
    const core::ConnectionId other = c.low_is_linked ? high : low;
    // For the third case the link leads to a folder below the other root. The two paths are then
    // not equal even when resolved, so comparing them for equality would miss the overlap.
    const std::filesystem::path target = c.inside ? sync_root(other) / "inside" : sync_root(other);
    std::filesystem::create_directories(target);
    // remove() deletes a folder only when it is empty, which the root still is because no engine
    // has run. The name has to be free before the link can take it.
    std::filesystem::remove(sync_root(linked));
    std::filesystem::create_directory_symlink(target, sync_root(linked));
    open_api();

    // Checks both directions, so that neither the order of opening nor the side with the link can
    // let one engine through.
    for (const auto& [id, named] : {std::pair{low, high}, std::pair{high, low}}) {
      SCOPED_TRACE(id.to_string());
      auto refused = session(id);
      ASSERT_TRUE(refused);
      EXPECT_FALSE(refused->engine);
      // A refused session still keeps its lock, so another process can't start the engine that was
      // refused here.
      EXPECT_TRUE(refused->engine_lock);
      auto status = api_->get_status(id);
      ASSERT_TRUE(status) << status.error().text();
      EXPECT_EQ(status->state, core::events::EngineState::Error);
      EXPECT_EQ(status->last_error,
                "invalid input: another connection already uses this folder: " + named.to_string());
    }
    // Neither root was claimed: no engine read either one.
    EXPECT_FALSE(std::filesystem::exists(sync_root(other) / ".zimbrel"));
    api_->shutdown_all_sessions();
    api_.reset();
    // The next case opens the same home again; without this, its registry would also load this
    // pair.
    std::filesystem::remove_all(connection_folder(low));
    std::filesystem::remove_all(connection_folder(high));
  }
}

// One connection has a good root and one a root that leads into home_. An engine there would sync
// the client's own state files, so it is refused, while the other connection starts as usual.
TEST_F(CoreApiOpenTest, ARootLinkedIntoTheStateFolderStartsNoEngineAndSaysWhy) {
  const core::ConnectionId first = add_connection({.fill = 0x20});
  const core::ConnectionId second = add_connection({.fill = 0x21});
  std::filesystem::create_directories(home_ / "inside");
  std::filesystem::remove(sync_root(second));
  std::filesystem::create_directory_symlink(home_ / "inside", sync_root(second));
  open_api();

  // The first half of the condition keeps a null session from being dereferenced.
  ASSERT_TRUE(session(first) && session(first)->engine);
  auto refused = session(second);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->engine);
  EXPECT_TRUE(refused->engine_lock);
  auto status = api_->get_status(second);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, core::events::EngineState::Error);
  // Asserted first, as the next check dereferences the optional.
  ASSERT_TRUE(status->last_error);
  EXPECT_TRUE(status->last_error->starts_with(
      "invalid input: this folder contains or lies inside the client's state folder "))
      << *status->last_error;
}

// The root's ".zimbrel" names the connection that syncs it: a folder another connection (of
// another home, another user profile, a remount) syncs is never read as this one's, where every
// file this connection knows would look deleted.
TEST_F(CoreApiOpenTest, ARootRecordedForAnotherConnectionStartsNoEngine) {
  const core::ConnectionId mine = add_connection({.fill = 0x30});
  const core::ConnectionId theirs = add_connection({.fill = 0x31});
  // This first open claims both roots: each gets its connection's id and a newline in
  // ".zimbrel/connection", which the rest of the test relies on.
  open_api();
  ASSERT_TRUE(session(mine) && session(mine)->engine);
  ASSERT_TRUE(session(theirs) && session(theirs)->engine);
  EXPECT_EQ(read_text(sync_root(mine) / ".zimbrel" / "connection"), mine.to_string() + "\n");
  EXPECT_EQ(read_text(sync_root(theirs) / ".zimbrel" / "connection"), theirs.to_string() + "\n");
  // The engines must have ended before their folders are renamed below.
  api_->shutdown_all_sessions();
  api_.reset();

  // The other connection now lives elsewhere; this one's root is swapped for its folder.
  std::filesystem::rename(connection_folder(theirs), dir_ / "elsewhere");
  // With the other connection's state folder moved out of home_, the registry no longer knows of a
  // second user of that root. The check for overlapping roots has nothing to find, so the refusal
  // has to come from the record in the folder itself.
  std::filesystem::rename(sync_root(mine), dir_ / "mine-old");
  std::filesystem::create_directory_symlink(sync_root(theirs), sync_root(mine));
  std::ofstream(sync_root(theirs) / "their-file.txt") << "theirs";
  open_api();

  auto refused = session(mine);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->engine);
  EXPECT_TRUE(refused->engine_lock);
  auto status = api_->get_status(mine);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(status->state, core::events::EngineState::Error);
  EXPECT_EQ(status->last_error,
            "invalid input: this folder belongs to another connection: " + theirs.to_string());
  // A refused open must leave the folder as it was, above all the record: overwritten with this
  // connection's id, it would let the next open through.
  EXPECT_EQ(read_text(sync_root(theirs) / ".zimbrel" / "connection"), theirs.to_string() + "\n");
  EXPECT_EQ(read_text(sync_root(theirs) / "their-file.txt"), "theirs");
}

// A root made before the record existed has ".zimbrel" without it: it is the connection's own,
// and gets the record at the first open.
TEST_F(CoreApiOpenTest, ARootWithoutARecordIsClaimedAtItsOpen) {
  const core::ConnectionId id = add_connection({.fill = 0x40});
  std::filesystem::create_directories(sync_root(id) / ".zimbrel" / "tmp");
  std::ofstream(sync_root(id) / ".zimbrel" / "tmp" / "7.partial") << "half";
  open_api();
  ASSERT_TRUE(session(id) && session(id)->engine);
  EXPECT_EQ(read_text(sync_root(id) / ".zimbrel" / "connection"), id.to_string() + "\n");
  // Claiming adds the record and leaves what ".zimbrel" already holds, here a half-finished
  // download.
  EXPECT_EQ(read_text(sync_root(id) / ".zimbrel" / "tmp" / "7.partial"), "half");
}

// Once claimed, a root without its record is another folder swapped in while no engine ran: the
// empty mount point of a disk not mounted, or a folder a removed connection left. Synced, every
// file this connection knows would look deleted by the user.
TEST_F(CoreApiOpenTest, AClaimedRootSwappedForAFolderWithoutTheRecordStartsNoEngine) {
  // The test before accepts a root without a record, this one refuses it. The difference is the
  // earlier claim, which must be remembered outside the root, since an empty folder can't tell of
  // it.
  enum class Swap { EmptyFolder, FolderWithTheSpaceFolders, LinkToAFreedFolder };
  for (Swap swap : {Swap::EmptyFolder, Swap::FolderWithTheSpaceFolders, Swap::LinkToAFreedFolder}) {
    SCOPED_TRACE(static_cast<int>(swap));
    // The same id serves in each round, which works because the end of the loop deletes the state
    // folder, the root and the other folder.
    const core::ConnectionId id = add_connection({.fill = 0x50});
    open_api();
    ASSERT_TRUE(session(id) && session(id)->engine);
    api_->shutdown_all_sessions();
    api_.reset();

    const std::filesystem::path root = sync_root(id);
    const std::filesystem::path other = dir_ / "other";
    std::filesystem::rename(root, dir_ / "mine-old");
    std::filesystem::create_directories(other / "Mijn bestanden");
    std::ofstream(other / "Mijn bestanden" / "not-mine.txt") << "not mine";
    switch (swap) {
      case Swap::EmptyFolder:
        std::filesystem::create_directory(root);
        break;
      case Swap::FolderWithTheSpaceFolders:
        // Having the folder of a space is not enough to pass for the connection's own root.
        std::filesystem::create_directories(root / "Mijn bestanden");
        break;
      case Swap::LinkToAFreedFolder:
        std::filesystem::create_directory_symlink(other, root);
        break;
    }
    open_api();
    auto refused = session(id);
    ASSERT_TRUE(refused);
    EXPECT_FALSE(refused->engine);
    auto status = api_->get_status(id);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(status->state, core::events::EngineState::Error);
    EXPECT_EQ(status->last_error,
              "invalid input: the sync folder was replaced by another folder: " + root.string());
    // The refused folder was not claimed. For the link this looks through to the other folder,
    // which must not get a record either.
    EXPECT_FALSE(std::filesystem::exists(root / ".zimbrel"));
    EXPECT_EQ(read_text(other / "Mijn bestanden" / "not-mine.txt"), "not mine");
    // This pointer would keep the session, and with it the lock, alive past the shutdown. The next
    // open would then find the lock held and come up without an engine.
    refused.reset();
    api_->shutdown_all_sessions();
    api_.reset();

    // The connection's own folder back: it syncs again.
    std::filesystem::remove_all(root);
    // In the link case remove_all above deletes the link and not the folder it leads to, so the
    // name is free in all three cases. The old folder brings its record back, and that is enough
    // for the engine to start again.
    std::filesystem::rename(dir_ / "mine-old", root);
    open_api();
    EXPECT_TRUE(session(id) && session(id)->engine);
    api_->shutdown_all_sessions();
    api_.reset();
    std::filesystem::remove_all(connection_folder(id));
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(other);
  }
}

// A connection that fails to open does not fail the whole CoreApi; it is left out, and get_session
// answers as for an unknown id. The lock must be free again, or a later open could not become the
// engine side.
TEST_F(CoreApiOpenTest, AMissingDeviceTokenLeavesTheConnectionOutAndItsLockFree) {
  const core::ConnectionId id = add_connection({.token = false});
  open_api();
  auto missing = api_->get_session(id);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), not_found_text(id));
  EXPECT_TRUE(lock_is_free(connection_folder(id)));

  // get_session hides the cause, so the open is called directly to see the error itself.
  auto opened = api::open_session(*api_, id);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), CoreError::Kind::SecretStore);
  EXPECT_EQ(opened.error().text(),
            CoreError::secret_store("the device token is missing from the keychain").text());
  EXPECT_TRUE(lock_is_free(connection_folder(id)));
}

// The CoreApi opens while there are no connections yet, and open_session then meets the broken
// folders directly.
TEST_F(CoreApiOpenTest, AnEngineSideOpenNeverMakesAMissingDatabase) {
  open_api();
  struct Case {
    const char* name;
    std::uint8_t fill;
    bool folder_as_db;  // a folder named state.db
  };
  const Case cases[] = {{"missing", 0x51, false}, {"a folder", 0x52, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const core::ConnectionId id = connection_id_of(c.fill);
    std::filesystem::create_directories(connection_folder(id));
    if (c.folder_as_db) std::filesystem::create_directory(connection_folder(id) / "state.db");
    auto opened = api::open_session(*api_, id);
    ASSERT_FALSE(opened);
    // A folder in the place of the database counts as no connection, just like a missing file.
    EXPECT_EQ(opened.error().text(), not_found_text(id));
    // True for the folder and false for the missing file: what was there before the open is there
    // after it, and nothing was created.
    EXPECT_EQ(std::filesystem::exists(connection_folder(id) / "state.db"), c.folder_as_db);
    EXPECT_TRUE(lock_is_free(connection_folder(id)));
  }
}

// Each failing row breaks a limit by a small step or breaks a relation between two values, and the
// error names one rule alone.
TEST(ChunkParams, RulesAreCheckedAvgThenMinThenMax) {
  const std::string avg = "chunk_avg must be a power of two between 256 B and 4 MiB";
  const std::string min = "chunk_min must be between 64 B and 1 MiB and smaller than chunk_avg";
  const std::string max = "chunk_max must be between 1 KiB and 16 MiB and larger than chunk_avg";
  struct Case {
    std::uint32_t min, avg, max;
    std::string failing;  // empty: usable
  };
  // The first two rows are the smallest and the largest usable sets. Of the failing ones, 3000
  // lies in range but is no power of two, 128 is a power of two but below 256, and 1023 is larger
  // than its average of 512 but below 1 KiB. A minimum or maximum equal to the average fails as
  // well. In the last row both 0 values are wrong, and the minimum is named because it is checked
  // first.
  const Case cases[] = {
      {64, 256, 1024, ""},
      {1 << 20, 4194304, 16777216, ""},
      {64, 4194305, 16777216, avg},
      {64, 3000, 16777216, avg},
      {64, 128, 1024, avg},
      {256, 256, 1024, min},
      {63, 256, 1024, min},
      {1048577, 4194304, 16777216, min},
      {64, 4096, 4096, max},
      {64, 512, 1023, max},
      {64, 4194304, 16777217, max},
      // Several rules fail: only the first is named.
      {0, 3000, 0, avg},
      {0, 4096, 0, min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.min << " " << c.avg << " " << c.max);
    core::wire::ServerInfo info;
    info.chunk_min = c.min;
    info.chunk_avg = c.avg;
    info.chunk_max = c.max;
    auto checked = api::check_chunk_params(info);
    if (c.failing.empty()) {
      EXPECT_TRUE(checked);
      continue;
    }
    ASSERT_FALSE(checked);
    // The values come from the server, so a bad set is a protocol error and not one of the user's
    // input.
    EXPECT_EQ(checked.error().kind(), CoreError::Kind::Protocol);
    EXPECT_EQ(
        checked.error().text(),
        CoreError::protocol("server announced unusable chunk parameters: " + c.failing).text());
  }
}

// 3000 is no power of two. A saved server_info goes through the same rules at each open, and a
// failure leaves the connection out and its lock free.
TEST_F(CoreApiOpenTest, UnusableChunkParametersFailTheOpenAndFreeTheLock) {
  core::wire::ServerInfo info = usable_server_info();
  info.chunk_avg = 3000;
  const core::ConnectionId id = add_connection({.server_info = info});
  open_api();
  EXPECT_FALSE(api_->get_session(id));
  EXPECT_TRUE(lock_is_free(connection_folder(id)));
}

TEST_F(CoreApiOpenTest, TheLocaleNamesTheSavedChangesFolder) {
  struct Case {
    std::optional<std::string> record_locale;
    std::string config_locale;
    const char* folder;
  };
  // The record's locale wins when it is there and not empty, so "en_US.UTF-8" stays English
  // although the config says "nl"; otherwise the config's counts, and with neither it is English.
  // Just the language part is compared, in any case: "nl-BE" and "NL" are Dutch, while "nld" is
  // not, since it merely begins with the same letters.
  const Case cases[] = {
      {"nl_NL.UTF-8", "", "Bewaarde wijzigingen"}, {"NL", "", "Bewaarde wijzigingen"},
      {"nl-BE", "", "Bewaarde wijzigingen"},       {"nld", "", "Saved changes"},
      {"en_US.UTF-8", "nl", "Saved changes"},      {std::nullopt, "", "Saved changes"},
      {"", "nl_BE", "Bewaarde wijzigingen"},       {std::nullopt, "nl", "Bewaarde wijzigingen"},
  };
  std::uint8_t fill = 0x10;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.record_locale.value_or("(none)") << " / " << c.config_locale);
    const core::ConnectionId id = add_connection({.fill = fill++, .locale = c.record_locale});
    api::CoreConfig localized = config();
    localized.locale = c.config_locale;
    open_api(localized, seams());
    auto s = session(id);
    ASSERT_TRUE(s && s->engine);
    EXPECT_EQ(s->engine->shared->saved_changes_dir, sync_root(id) / c.folder);
    EXPECT_EQ(s->engine->shared->english, std::string(c.folder) == "Saved changes");
    api_->shutdown_all_sessions();
    api_.reset();
    // Keeps this connection out of the next case's CoreApi, which runs with another config locale.
    std::filesystem::remove_all(connection_folder(id));
  }
}

// With one folder for all accounts, their saved files would mix, so each gets a subfolder that can
// be told by the account's email.
TEST_F(CoreApiOpenTest, ACommonSavedChangesFolderHasOneSubfolderPerAccount) {
  const core::ConnectionId id = add_connection({.email = "bob@example.com"});
  api::CoreConfig common = config();
  common.saved_changes_dir = dir_ / "saved";
  open_api(common, seams());
  auto s = session(id);
  ASSERT_TRUE(s && s->engine);
  EXPECT_EQ(s->engine->shared->saved_changes_dir.parent_path(), dir_ / "saved");
  // Looks for a part of the name, so the test does not fix how the rest of it is made.
  EXPECT_NE(s->engine->shared->saved_changes_dir.filename().string().find("bob"),
            std::string::npos);
}

// The rows are written before the open, so the engine has them from the start and not through a
// later change notice. The size is stored as the text '99' and has to arrive as a number.
TEST_F(CoreApiOpenTest, TheEnginesPolicyIsReadAtOpen) {
  const core::ConnectionId id = add_connection();
  write(id,
        "INSERT OR REPLACE INTO settings VALUES ('mode', 'save_space'), ('ignore', '*.part'),"
        "('exclusions.max_size', '99');"
        "INSERT INTO exclusions (kind, value) VALUES (2, 'Big')");
  open_api();
  auto s = session(id);
  ASSERT_TRUE(s && s->engine);
  const auto policy = s->engine->shared->policy.current();
  EXPECT_TRUE(policy->save_space);
  EXPECT_EQ(policy->max_size, 99u);
  EXPECT_EQ(policy->folders, std::vector<std::string>{"Big"});
  const auto ignore = s->engine->shared->ignore_patterns.current();
  // The pattern from the settings matches on the ending: film.part is ignored and film.mkv is not.
  EXPECT_TRUE(ignore->matches("film.part"));
  EXPECT_FALSE(ignore->matches("film.mkv"));
}

// What an earlier run left behind: a transfer without completed_at, which no engine is working on
// any more and which is cleared, a finished one that stays as history, and a queued download of
// generation 41, up to which the stored counter has to be raised.
TEST_F(CoreApiOpenTest, AnOpenClearsUnfinishedTransfersAndRaisesTheRequestGeneration) {
  const core::ConnectionId id = add_connection();
  {
    // The braces around this end the transaction and close the handle before the engine opens the
    // same database.
    auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
    ASSERT_TRUE(db);
    core::store::Tx tx = (*db)->lock();
    ASSERT_TRUE(tx.connection().execute_batch(
        "INSERT INTO transfer_activity (id, item_id, name, path, direction, total, started_at, "
        "completed_at, heartbeat_at) VALUES ('open', 1, 'a', 'a', 0, 9, 1, NULL, 1), "
        "('done', 2, 'b', 'b', 1, 9, 1, 5, 5);"
        "INSERT INTO queue_download (item_id, priority, gen) VALUES (7, 1, 41)"));
  }
  open_api();
  auto s = session(id);
  ASSERT_TRUE(s && s->engine);
  core::store::Tx tx = s->db->lock();
  // group_concat joins the ids that are left, so "done" alone also proves that the other row is
  // gone.
  EXPECT_EQ(text_of(tx.connection(), "SELECT group_concat(id) FROM transfer_activity"), "done");
  // A request from now on outranks the rows an earlier run left.
  EXPECT_EQ(
      int_of(tx.connection(), "SELECT value FROM meta WHERE key = 'download_request_generation'"),
      41);
}

// The daemon's tick lists the sessions by id alone: the same ids as the summaries, in order.
TEST_F(CoreApiOpenTest, TheIdsFollowTheSummariesInIdOrder) {
  // Added with the higher id first, so the order of creation would fail the comparison below.
  const core::ConnectionId later = add_connection({.fill = 0x32});
  const core::ConnectionId earlier = add_connection({.fill = 0x31});
  open_api();
  // Reads the list anew at each call, so it can be compared again after the removal.
  const auto summary_ids = [&] {
    std::vector<core::ConnectionId> ids;
    for (const auto& summary : api_->list_connections()) ids.push_back(summary.id);
    return ids;
  };
  EXPECT_EQ(api_->connection_ids(), (std::vector<core::ConnectionId>{earlier, later}));
  EXPECT_EQ(api_->connection_ids(), summary_ids());

  auto removed = api_->remove_session(earlier);
  ASSERT_TRUE(removed);
  EXPECT_EQ(api_->connection_ids(), std::vector<core::ConnectionId>{later});
  EXPECT_EQ(api_->connection_ids(), summary_ids());
  // remove_session takes the session out but leaves its engine running. The registry's shutdown no
  // longer reaches that engine, so the test stops it.
  if (removed->engine) api_->runtime().block_on(core::engine::stop_engine(*removed->engine));
}

TEST_F(CoreApiOpenTest, ShutdownDrainsTheRegistryAndEndsEveryEngine) {
  const core::ConnectionId first = add_connection({.fill = 0x31});
  const core::ConnectionId second = add_connection({.fill = 0x32});
  open_api();
  std::vector<std::shared_ptr<core::engine::EngineHandle>> engines;
  // The handles are taken before the shutdown, because afterwards the registry has no session left
  // to ask.
  for (const auto& id : {first, second}) engines.push_back(session(id)->engine);
  ASSERT_TRUE(engines[0] && engines[1]);

  api_->shutdown_all_sessions();
  EXPECT_TRUE(api_->list_connections().empty());
  EXPECT_FALSE(api_->get_session(first));
  for (const auto& engine : engines) {
    // tasks may be touched by the engine's own threads, hence the lock. Besides the empty list,
    // stopping must be finished: the shutdown waits for the end of each engine and does not just
    // ask for it.
    std::lock_guard lock(engine->tasks_mu);
    EXPECT_TRUE(engine->tasks.empty());
    ASSERT_TRUE(engine->stopping);
    EXPECT_TRUE(engine->stopping->is_finished());
  }
  api_->shutdown_all_sessions();  // nothing left: does nothing
  // An engine's record holds the lock too, so the locks can't be free while these handles live.
  engines.clear();
  EXPECT_TRUE(lock_is_free(connection_folder(first)));
  EXPECT_TRUE(lock_is_free(connection_folder(second)));
}

// Swapping the session in the registry must not end the sync: an engine stops when it is told to,
// not when the last session pointing to it goes.
TEST_F(CoreApiOpenTest, ReplacingASessionStopsNoEngine) {
  const core::ConnectionId id = add_connection();
  open_api();
  auto engine = session(id)->engine;
  ASSERT_TRUE(engine);
  // The registry lets go of the session for a read-side one; the engine runs on.
  {
    // The inner braces end both pointers to the old session, so the checks after them see the
    // engine without it.
    std::shared_ptr<api::Session> s = session(id);
    // insert_session hands back the session it replaced. The new one shares the record and the
    // database but has neither engine nor lock.
    std::shared_ptr<api::Session> replaced = api_->insert_session(
        id, std::make_shared<api::Session>(id, s->record, s->db, nullptr, nullptr));
    EXPECT_EQ(replaced, s);
  }
  EXPECT_FALSE(engine->shutdown.is_fired());
  EXPECT_FALSE(session(id)->engine);
  // The registry holds just the read-side session now, so nobody else would stop this engine.
  api_->runtime().block_on(core::engine::stop_engine(*engine));
}

TEST_F(CoreApiOpenTest, ARemovedSessionLeavesTheMapAndKeepsItsEngine) {
  const core::ConnectionId id = add_connection();
  open_api();
  std::shared_ptr<api::Session> removed = api_->remove_session(id);
  ASSERT_TRUE(removed && removed->engine);
  EXPECT_FALSE(api_->get_session(id));
  // Removing an id that is no longer there gives null and not an error, so a second call does no
  // harm.
  EXPECT_EQ(api_->remove_session(id), nullptr);
  EXPECT_FALSE(removed->engine->shutdown.is_fired());
  api_->runtime().block_on(core::engine::stop_engine(*removed->engine));
}

TEST_F(CoreApiOpenTest, AnEngineIsReleasedOnceItsTasksAndRecordLetGo) {
  const core::ConnectionId id = add_connection();
  open_api();
  std::shared_ptr<api::Session> s = session(id);
  ASSERT_TRUE(s && s->engine);
  // The session and the engine's record hold the lock: two holders.
  EXPECT_EQ(s->engine_lock.use_count(), 2);
  // Asked again and again, because the tasks need time to end. Nothing else in the test stops the
  // engine, so the fired shutdown checked next comes from engine_released itself. The session
  // still has its own share of the lock here: a true result speaks for the engine's side and does
  // not mean that the lock is free.
  EXPECT_TRUE(eventually([&] { return api::engine_released(*s->engine); }));
  EXPECT_TRUE(s->engine->shutdown.is_fired());
}

}  // namespace
}  // namespace zimbrel::testing
