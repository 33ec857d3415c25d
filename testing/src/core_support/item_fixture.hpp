#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "store/state_db.hpp"
#include "store_fixtures.hpp"
#include "temp_dir.hpp"

namespace zimbrel::core::store::testing {

inline constexpr const char* kSpaceBlob = "x'11111111111111111111111111111111'";

// One items row as SQL literals, for rows the statements under test must read back, bad ones
// included.
struct RawItem {
  std::int64_t id = 0;
  std::string parent = "NULL";
  std::string name = "'n'";
  std::string kind = "1";
  std::string size = "0";
  std::string mtime = "0";
  std::string hash = "NULL";
  std::string local_state = "1";
  std::string pin = "0";
  std::string local_size = "NULL";
  std::string local_mtime = "NULL";
  std::string last_used = "0";
  std::string node = "NULL";
  std::string version = "NULL";
  std::string space = kSpaceBlob;
  std::string file_id = "NULL";
};

// An engine-side state database in a temp folder, locked for the whole test.
class ItemDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_state_db(dir_ / "state.db", false);
    ASSERT_TRUE(db) << db.error().text();
    db_ = *db;
    tx_.emplace(db_->lock());
  }
  void TearDown() override { tx_.reset(); }

  Connection& conn() { return tx_->connection(); }

  void exec(const std::string& sql) { zimbrel::testing::exec(conn(), sql); }

  void add(const RawItem& r) {
    exec(
        "INSERT INTO items (id, space_id, node_id, parent_id, name, kind, size, mtime, "
        "content_hash, version_id, local_state, pin, file_id, local_size, local_mtime, "
        "last_used) VALUES (" +
        std::to_string(r.id) + "," + r.space + "," + r.node + "," + r.parent + "," + r.name + "," +
        r.kind + "," + r.size + "," + r.mtime + "," + r.hash + "," + r.version + "," +
        r.local_state + "," + r.pin + "," + r.file_id + "," + r.local_size + "," + r.local_mtime +
        "," + r.last_used + ")");
  }

  // Deletes the rows above `id` and lowers the id mark so that their ids can be used again.
  void clear_above(std::int64_t id) {
    exec("DELETE FROM items WHERE id > " + std::to_string(id) +
         "; UPDATE meta SET value = " + std::to_string(id) + " WHERE key = 'item_id_high_water'");
  }

  std::optional<std::int64_t> int_value(const std::string& sql) { return int_of(conn(), sql); }

  zimbrel::testing::TempDir dir_;
  std::shared_ptr<StateDb> db_;
  std::optional<Tx> tx_;
};

}  // namespace zimbrel::core::store::testing
