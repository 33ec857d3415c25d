/*
 * Writes connection folders to disk and starts the api over the home folder that holds them. SetUp
 * registers one user and one device with the test server, and added connections use that device's
 * id and, unless told otherwise, its token. The SQL helpers open state.db anew on each call, so
 * they need the connection's folder but no open api. Clock, randomness, actions and sink are
 * shared with the api, so a test can still reach them while it runs.
 */
#include "core_api_test.hpp"

#include "api/connection_dirs.hpp"
#include "api/file_secret_store.hpp"
#include "db_values.hpp"
#include "runtime/runtime.hpp"
#include "store/connection_record.hpp"
#include "store/settings.hpp"
#include "store/state_db.hpp"

namespace zimbrel::testing {

namespace api = core::api;

core::wire::ServerInfo usable_server_info() {
  core::wire::ServerInfo info;
  info.server_name = "test drive";
  info.server_version = "1";
  info.protocol_version = 1;
  // 1 TiB. The shift needs `1ull`: a plain int is too narrow to be shifted by 40 places.
  info.max_file_size = 1ull << 40;
  info.chunk_min = 1 << 20;
  info.chunk_avg = 4 << 20;
  info.chunk_max = 16 << 20;
  return info;
}

// Equal fills give equal ids, so two connections of one test need different ones: 0xA1 and 0xA2,
// say.
core::ConnectionId connection_id_of(std::uint8_t fill) {
  core::ConnectionId id;
  id.bytes.fill(fill);
  return id;
}

void CoreApiTest::SetUp() {
  home_ = dir_ / "home";
  std::filesystem::create_directories(home_);
  user_ = server_.add_user("ann@example.com", "secret");
  device_ = server_.add_device(user_.id);
}

void CoreApiTest::TearDown() {
  // api_ is still null when a test never opened it. The shutdown comes before the release, because
  // a test may hold shared pointers to sessions.
  if (api_) api_->shutdown_all_sessions();
  api_.reset();
}

std::filesystem::path CoreApiTest::connection_folder(const core::ConnectionId& id) const {
  return api::connection_dir(home_, id);
}

std::filesystem::path CoreApiTest::sync_root(const core::ConnectionId& id) const {
  return dir_ / ("root-" + id.to_string());
}

core::ConnectionId CoreApiTest::add_connection(const ConnectionSetup& setup) {
  const core::ConnectionId id = connection_id_of(setup.fill);
  const std::filesystem::path folder = connection_folder(id);
  std::filesystem::create_directories(folder);
  std::filesystem::create_directories(sync_root(id));
  // A malformed id fails the test without stopping it; the rows below then get a default Uuid.
  auto device_id = core::Uuid::parse(device_.id);
  EXPECT_TRUE(device_id);
  {
    // The inner scope closes this database handle before the caller gets the id.
    auto db = core::store::open_state_db(folder / "state.db", false);
    EXPECT_TRUE(db) << db.error().text();
    if (!db) return id;
    core::store::AccountRows rows{
        .server_url = server_.base_url(),
        .email = setup.email,
        .display_name = "Ann",
        .device_id = device_id.value_or(core::Uuid{}),
        .device_name = "test device",
        .server_info = setup.server_info,
        .sync_root = sync_root(id),
        .locale = setup.locale,
    };
    auto stored = core::store::store_account_rows(**db, rows, 1'700'000'000'000'000);
    EXPECT_TRUE(stored) << stored.error().text();
    if (setup.revoked) {
      core::store::Tx tx = (*db)->lock();
      EXPECT_TRUE(core::store::set_meta(tx.connection(), "revoked", "1"));
    }
  }
  if (setup.token) {
    api::FileSecretStore secrets(home_ / "secrets");
    EXPECT_TRUE(secrets.store(api::device_token_key(id), device_.token));
  }
  return id;
}

api::CoreConfig CoreApiTest::config() const {
  api::CoreConfig config;
  config.home = home_;
  // Must be the folder where add_connection stores the tokens, or the api would not find them.
  config.secret_store = std::make_shared<api::FileSecretStore>(home_ / "secrets");
  return config;
}

api::CoreSeams CoreApiTest::seams() const {
  api::CoreSeams seams;
  seams.remote = {.clock = engine_clock_, .random = random_};
  // Gives the same object on each call, so one recording covers the engines of all connections.
  seams.engine_actions = [actions = actions_] { return actions; };
  // Answers unset for every name, so reads through this seam do not depend on the machine.
  seams.env = [](std::string_view) { return std::optional<std::string>(); };
  return seams;
}

void CoreApiTest::open_api(api::CoreConfig config, api::CoreSeams seams) {
  auto made = api::CoreApi::create(std::make_unique<common::Runtime>(), std::move(config),
                                   std::move(seams));
  // Leaves only this function: after a failure api_ keeps its old value and the calling test runs
  // on.
  ASSERT_TRUE(made) << made.error().text();
  api_ = std::move(*made);
  api_->set_event_sink(sink_);
}

// Differs from the plain open_api() only by the observer flag.
void CoreApiTest::open_observer() {
  api::CoreConfig observer = config();
  observer.observer = true;
  open_api(observer, seams());
}

void CoreApiTest::write(const core::ConnectionId& id, std::string_view sql) {
  auto db = core::store::open_state_db(connection_folder(id) / "state.db", false);
  ASSERT_TRUE(db) << sql << ": " << db.error().text();
  exec(**db, sql);
}

std::int64_t CoreApiTest::int_value(const core::ConnectionId& id, std::string_view sql) {
  auto db = core::store::open_state_db(connection_folder(id) / "state.db", true);
  if (!db) {
    ADD_FAILURE() << sql << ": " << db.error().text();
    return 0;
  }
  // `testing::` is zimbrel::testing here, and is needed because the member of the same name hides
  // the free function.
  return testing::int_value(**db, sql);
}

std::string CoreApiTest::text_value(const core::ConnectionId& id, std::string_view sql) {
  auto db = core::store::open_state_db(connection_folder(id) / "state.db", true);
  if (!db) {
    ADD_FAILURE() << sql << ": " << db.error().text();
    return "";
  }
  return testing::text_value(**db, sql);
}

// Null, with the test failed, when the api gives no session. Needs an opened api_, which it
// dereferences unchecked.
std::shared_ptr<api::Session> CoreApiTest::session(const core::ConnectionId& id) const {
  auto found = api_->get_session(id);
  EXPECT_TRUE(found) << found.error().text();
  return found ? *found : nullptr;
}

}  // namespace zimbrel::testing
