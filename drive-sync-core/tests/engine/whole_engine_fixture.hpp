// A whole engine with its real actions and the plain folder adapter on its sync root, against the
// test drive server, and a wait that moves the engine's clock on a tick at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db_values.hpp"
#include "engine/loop/engine_actions.hpp"
#include "engine_test.hpp"
#include "local/plain_folder_adapter.hpp"

namespace zimbrel::core::engine::testing {

class WholeEngineTest : public zimbrel::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    auto adapter = local::open_plain_adapter(sync_root_, 022);
    ASSERT_TRUE(adapter) << adapter.error().text();
    shared().adapter = *adapter;
    engine_actions_ = std::make_shared<EngineActions>();
  }
  // Another process excludes `folder` (below the sync root) in save-space mode and asks the
  // engine for a reload, as the command line does: the engine frees the folder's files.
  ::testing::AssertionResult exclude_in_save_space(const std::string& folder) {
    auto done = other_conn().execute_batch(
        "INSERT INTO exclusions (kind, value) VALUES (2, '" + folder +
        "');"
        "INSERT OR REPLACE INTO settings (key, value) VALUES ('mode', 'save_space'),"
        "('exclusions.folder_generation', '1');"
        "INSERT INTO commands (kind, arg) VALUES (2, NULL)");
    if (!done) return ::testing::AssertionFailure() << done.error().text();
    return ::testing::AssertionSuccess();
  }
  // Waits for `ready` while the engine's clock moves on a tick at a time.
  bool ticking_until(const std::function<bool()>& ready) {
    return zimbrel::testing::eventually([&] {
      if (ready()) return true;
      clock_->advance(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return false;
    });
  }
};

// A whole engine over the personal space, with the limits a login to the test server announces,
// another device of the account, and reads of the disk, the state and the server's tree.
class PersonalSpaceTest : public WholeEngineTest {
 protected:
  void SetUp() override {
    WholeEngineTest::SetUp();
    if (HasFatalFailure()) return;
    const zimbrel::testing::drive_server::ServerLimits limits;
    shared().chunk_min = limits.chunk_min;
    shared().chunk_avg = limits.chunk_avg;
    shared().chunk_max = limits.chunk_max;
    shared().max_file_size = limits.max_file_size;
    other_ = server_.add_device(user_.id, "desktop");
    space_ = user_.personal_space_id;
    root_node_ = server_.space(space_)->root_node_id;
  }
  std::filesystem::path at(const std::string& rel) const {
    return sync_root_ / "Mijn bestanden" / rel;
  }
  std::string content(const std::string& rel) const {
    std::ifstream in(at(rel), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::int64_t value(const std::string& sql) {
    return zimbrel::testing::int_value(*shared().db, sql);
  }
  // Nothing queued either way: what the engine had to do is done.
  bool settled() {
    return value(
               "SELECT (SELECT count(*) FROM queue_upload) + (SELECT count(*) FROM "
               "queue_download) + (SELECT count(*) FROM eviction_leases)") == 0;
  }
  // The server's live entries below the space root, as "path" lines, by name.
  std::vector<std::string> server_tree(const std::string& folder = "", const std::string& id = "") {
    std::vector<std::string> out;
    for (const auto& node : server_.children(id.empty() ? root_node_ : id)) {
      const std::string path = folder.empty() ? node.name : folder + "/" + node.name;
      out.push_back(path);
      if (node.folder) {
        for (std::string& below : server_tree(path, node.id)) out.push_back(std::move(below));
      }
    }
    return out;
  }
  std::vector<std::string> sorted_server_tree() {
    auto out = server_tree();
    std::sort(out.begin(), out.end());
    return out;
  }
  // The sorted paths below the personal space's folder on disk.
  std::vector<std::string> disk_tree() const {
    std::vector<std::string> out;
    const std::filesystem::path top = sync_root_ / "Mijn bestanden";
    for (auto it = std::filesystem::recursive_directory_iterator(top);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      out.push_back(std::filesystem::relative(it->path(), top).native());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The content of the server's live file at `rel`; none when there is none.
  std::optional<std::string> server_content(const std::string& rel) {
    const auto node = server_.find(space_, rel);
    if (!node || node->folder) return std::nullopt;
    return server_.content(node->id);
  }
  // The next request of the change feed is answered "snapshot required": the space is read
  // whole again.
  void feed_asks_for_a_snapshot() {
    server_.add_fault(
        {.method = "GET",
         .path = "/spaces/*/changes",
         .fault = zimbrel::testing::drive_server::Fault::raw(
             R"({"changes":[],"next_cursor":0,"has_more":false,"snapshot_required":true})")});
  }
  // The items and the upload rows, for a failure's message.
  std::string dump() {
    store::Tx tx = shared().db->lock();
    std::string out;
    auto st = tx.prepare(
        "SELECT id || ' ' || name || ' st=' || local_state || ' lm=' || coalesce(local_mtime,'-') "
        "|| ' ls=' || coalesce(local_size, '-') FROM items");
    while (st && st->step().value_or(false)) out += "\n" + std::string(st->raw_text(0));
    auto up = tx.prepare(
        "SELECT item_id || ' op=' || op || ' att=' || attempts || ' err=' || "
        "coalesce(last_error,'-') FROM queue_upload");
    while (up && up->step().value_or(false)) out += "\n" + std::string(up->raw_text(0));
    return out;
  }

  zimbrel::testing::drive_server::DeviceInfo other_;
  std::string space_;
  std::string root_node_;
};

}  // namespace zimbrel::core::engine::testing
