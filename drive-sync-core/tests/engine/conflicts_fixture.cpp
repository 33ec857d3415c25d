/*
 * Gives the conflict tests a sync root with a new state database, an engine built on first use,
 * and SQL helpers that share one connection. A derived test sets its options after SetUp() and
 * before the first engine() call, because the engine is wired once from them.
 */
#include "conflicts_fixture.hpp"

#include "remote/client.hpp"
#include "remote/server_url.hpp"

namespace zimbrel::core::engine::testing {

void ConflictsTest::SetUp() {
  root_ = dir_ / "root";
  std::filesystem::create_directories(root_);
  auto db = store::open_state_db(dir_ / "state.db", false);
  ASSERT_TRUE(db) << db.error().text();
  db_ = std::move(*db);
}

// Later calls return the same engine, so changing offset_ or adapter_on_paths_ after the first one
// has no effect.
api::EngineShared& ConflictsTest::engine() {
  if (engine_) return *engine_;
  engine_ = std::make_shared<api::EngineShared>();
  engine_->sync_root = root_;
  engine_->device_name = "laptop";
  engine_->saved_changes_dir = root_ / "Saved changes";
  engine_->db = db_;
  adapter_ = std::make_shared<AdapterDouble>(adapter_on_paths_);
  engine_->adapter = adapter_;
  engine_->events = std::make_shared<api::EventSinkHolder>();
  engine_->local_offset = offset_;
  engine_->connection_id.bytes.fill(0xC1);
  // Never sends: only its clock is read.
  auto url = remote::normalize_server_url("http://127.0.0.1:9");
  EXPECT_TRUE(url);
  auto client = remote::build_remote_client(*url, std::nullopt, remote::RemoteClientConfig{},
                                            {.clock = clock_});
  EXPECT_TRUE(client) << client.error().text();
  engine_->remote = std::move(*client);
  return *engine_;
}

// The database lock taken here stays in tx_ after the call, so the helpers and the code under test
// run on the same connection.
store::Connection& ConflictsTest::conn() {
  if (!tx_) tx_.emplace(db_->lock());
  return tx_->connection();
}

void ConflictsTest::exec(const std::string& sql) {
  auto done = conn().execute_batch(sql);
  ASSERT_TRUE(done) << done.error().text() << "\n" << sql;
}

// Uses EXPECT and an explicit return because ASSERT needs a void function. -999 also stands for a
// missing value, so a NULL shows up as a wrong number.
std::int64_t ConflictsTest::int_value(const std::string& sql) {
  auto st = conn().prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -999;
  auto row = st->step_row();
  EXPECT_TRUE(row) << sql;
  if (!row) return -999;
  return st->get<std::int64_t>(0).value_or(-999);
}

std::string ConflictsTest::text_value(const std::string& sql) {
  auto st = conn().prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return "?";
  auto row = st->step_row();
  EXPECT_TRUE(row) << sql;
  if (!row) return "?";
  return st->get<std::string>(0).value_or("?");
}

}  // namespace zimbrel::core::engine::testing
