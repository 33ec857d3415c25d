// A whole engine against the test drive server, where a read of the space is answered before
// this device sends a change of its own and lands after it: the read tells the server as it was,
// and must not undo what this device did since.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <ranges>

#include "whole_engine_fixture.hpp"

namespace zimbrel::core::engine {
namespace {

namespace fs = std::filesystem;
namespace ds = zimbrel::testing::drive_server;

struct StaleRead {
  const char* name;
  std::function<void(const fs::path& docs)> act;  // what the user does in Docs
  const char* method;                             // the request that sends it
  const char* path;
  std::vector<std::string> tree;  // on the server and on disk in the end
};

void PrintTo(const StaleRead& c, std::ostream* os) { *os << c.name; }

class StaleReads : public testing::PersonalSpaceTest,
                   public ::testing::WithParamInterface<StaleRead> {
 protected:
  bool snapshot_done() { return value("SELECT count(*) FROM spaces WHERE synced_once = 0") == 0; }
  // What Docs holds on disk and in the rows, by name.
  std::vector<std::string> docs_on_disk() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(at("Docs"))) {
      out.push_back(entry.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> docs_rows() {
    store::Tx tx = shared().db->lock();
    const auto names = zimbrel::testing::text_of(
        tx.connection(),
        "SELECT coalesce(group_concat(name, '/'), '') FROM (SELECT name FROM items WHERE "
        "parent_id = (SELECT id FROM items WHERE name = 'Docs') ORDER BY name)");
    std::vector<std::string> out;
    for (const auto part : std::views::split(names.value_or(""), '/')) {
      if (!part.empty()) out.emplace_back(part.begin(), part.end());
    }
    return out;
  }
};

TEST_P(StaleReads, AReadAnsweredBeforeThisDevicesChangeNeverUndoesIt) {
  const StaleRead& c = GetParam();
  const auto docs = server_.create_folder(root_node_, "Docs", {.device_id = other_.id});
  server_.create_file(docs.id, "b.txt", "synced content", {.device_id = other_.id});
  start_engine();
  ASSERT_TRUE(ticking_until([&] { return content("Docs/b.txt") == "synced content" && settled(); }))
      << "the file did not arrive" << dump();

  // The user's change is on its way when the space is read whole again; the listing is
  // answered at once and reaches the engine only once the change went up.
  const int sending = server_.add_fault(
      {.method = c.method, .path = c.path, .times = ds::kAlways, .fault = ds::Fault::held()});
  c.act(at("Docs"));
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(sending) >= 1; })) << dump();
  const int listing = server_.add_fault(
      {.method = "GET", .path = "/spaces/*/tree", .fault = ds::Fault::held_answer()});
  feed_asks_for_a_snapshot();
  server_.create_file(root_node_, "fromB.txt", "from B\n", {.device_id = other_.id});
  ASSERT_TRUE(ticking_until([&] { return server_.fault_hits(listing) == 1; })) << dump();
  server_.remove_fault(sending);

  std::vector<std::string> docs_tree;
  for (const std::string& path : c.tree) {
    if (path.starts_with("Docs/")) docs_tree.push_back(path.substr(5));
  }
  const auto server_docs = [&] {
    std::vector<std::string> names;
    for (const auto& node : server_.children(docs.id)) names.push_back(node.name);
    std::sort(names.begin(), names.end());
    return names;
  };
  ASSERT_TRUE(ticking_until([&] {
    return server_docs() == docs_tree && value("SELECT count(*) FROM queue_upload") == 0;
  })) << fmt::format("{}", fmt::join(server_tree(), ", "))
      << dump();

  // The feed after the read, which would put right what the read did, waits.
  const int feed =
      server_.add_fault({.method = "GET", .path = "/spaces/*/changes", .fault = ds::Fault::held()});
  server_.release_fault(listing);
  ASSERT_TRUE(ticking_until([&] { return snapshot_done(); })) << dump();
  EXPECT_EQ(docs_on_disk(), docs_tree) << "the read undid the user's change";
  EXPECT_EQ(docs_rows(), docs_tree) << "the read undid the user's change" << dump();
  EXPECT_EQ(value("SELECT count(*) FROM queue_download q JOIN items i ON i.id = q.item_id "
                  "WHERE i.name <> 'fromB.txt'"),
            0)
      << dump();

  server_.remove_fault(feed);
  ASSERT_TRUE(ticking_until([&] { return sorted_server_tree() == c.tree && settled(); }))
      << fmt::format("{}", fmt::join(server_tree(), ", ")) << dump();
  stop_engine();
  EXPECT_EQ(disk_tree(), c.tree);
  for (const std::string& path : c.tree) {
    if (path == "Docs") continue;
    SCOPED_TRACE(path);
    EXPECT_EQ(server_content(path), content(path));
  }
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    EachChange, StaleReads,
    ::testing::Values(StaleRead{"Renamed",
                                [](const fs::path& docs) {
                                  fs::rename(docs / "b.txt", docs / "c.txt");
                                },
                                "PATCH",
                                "/nodes/*",
                                {"Docs", "Docs/c.txt", "fromB.txt"}},
                      StaleRead{"Deleted",
                                [](const fs::path& docs) { fs::remove(docs / "b.txt"); },
                                "DELETE",
                                "/nodes/*",
                                {"Docs", "fromB.txt"}},
                      StaleRead{"Created",
                                [](const fs::path& docs) { write_file(docs / "new.txt", "new\n"); },
                                "POST",
                                "/nodes",
                                {"Docs", "Docs/b.txt", "Docs/new.txt", "fromB.txt"}}),
    [](const ::testing::TestParamInfo<StaleRead>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zimbrel::core::engine
