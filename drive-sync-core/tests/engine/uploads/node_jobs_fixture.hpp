// The upload jobs without content against the test drive server.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/conflicts/local_rename.hpp"
#include "engine/uploads/node_jobs.hpp"
#include "remote/node_requests.hpp"
#include "store/transfer_activity.hpp"
#include "upload_fixture.hpp"

namespace zimbrel::core::engine::testing {

namespace ds = zimbrel::testing::drive_server;
namespace fs = std::filesystem;

inline bool is_done(const engine::UploadOutcome& o) {
  return std::holds_alternative<engine::UploadDone>(o);
}
// Nothing means done or failed, while zero is a real defer that asks to run again at once. Tests
// therefore compare the value when the delay matters, and milliseconds convert without loss.
inline std::optional<std::chrono::nanoseconds> deferred(const engine::UploadOutcome& o) {
  if (const auto* d = std::get_if<engine::UploadDefer>(&o)) return d->after;
  return std::nullopt;
}
// For failure messages. Done and defer are ruled out first, as std::get throws when the outcome
// does not hold an error.
inline std::string describe(const engine::UploadOutcome& o) {
  if (is_done(o)) return "Done";
  if (auto d = deferred(o)) return fmt::format("Defer {} ns", d->count());
  return std::get<CoreError>(o).text();
}

// Each helper runs one job on exactly the row it is given, without reading the queue again, so a
// test can pass an outdated row on purpose.
class NodeJobsTest : public testing::UploadTest {
 protected:
  engine::UploadOutcome create(const store::QueueUploadRow& row) {
    return run(run_folder_creation(shared_, row));
  }
  engine::UploadOutcome move(const store::QueueUploadRow& row) {
    return run(run_move(shared_, row));
  }
  engine::UploadOutcome remove(const store::QueueUploadRow& row) {
    return run(run_delete(shared_, row));
  }
  // A local folder with its item, not yet on the server.
  std::int64_t local_folder(const std::string& name, std::int64_t parent = kRoot) {
    // The directory is always made from `name` below Personal, whatever the parent; for a nested
    // folder the caller has to make path and item agree.
    fs::create_directories(root_ / "Personal" / name);
    return add_item(name, parent, true);
  }
  // A folder `name` at the top, here and on the server, holding a local folder Child not yet
  // sent; then the server deletes the folder.
  struct GoneParent {
    ds::NodeInfo node;
    std::int64_t item = 0, child = 0;
  };
  // The server's delete comes last, so the item still holds the node id of a folder that is gone.
  // The node returned was read before the delete; ask server_.node() for its present state.
  GoneParent parent_deleted_on_server(const std::string& name) {
    const auto parent = server_.create_folder(root_node_, name);
    const std::int64_t parent_item = add_item(name, kRoot, true, parent.id, 1);
    fs::create_directories(root_ / "Personal" / name / "Child");
    const std::int64_t child = add_item("Child", parent_item, true);
    server_.delete_node(parent.id);
    return {parent, parent_item, child};
  }
  // `expr` goes into the SQL as it is, so it may be a column or an expression, as in node_of_item.
  std::string item_text(std::int64_t id, const std::string& expr) {
    return text_value(fmt::format("SELECT {} FROM items WHERE id = {}", expr, id));
  }
  // Gives the stored id in the server's text form, to compare with NodeInfo ids: 16 bytes make 32
  // hex digits, cut 8-4-4-4-12, so 0123456789abcdef0123456789abcdef reads
  // 01234567-89ab-cdef-0123-456789abcdef. A NULL id comes out as an empty string and returns
  // nothing.
  std::optional<std::string> node_of_item(std::int64_t id) {
    const std::string hex = item_text(id, "coalesce(lower(hex(node_id)), '')");
    if (hex.empty()) return std::nullopt;
    return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                       hex.substr(16, 4), hex.substr(20));
  }
  std::vector<std::string> keys(const std::string& method, const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : server_.requests(method, path)) {
      // A request without the header adds an empty string, so it fails a comparison of keys
      // instead of dropping out of the list.
      out.push_back(r.header("idempotency-key").value_or(""));
    }
    return out;
  }
  // The row's delete with one of its requests (the DELETE unless said) held at the server while
  // `meanwhile` runs, then let go.
  engine::UploadOutcome remove_while_held(const store::QueueUploadRow& row,
                                          const std::function<void()>& meanwhile,
                                          const std::string& method = "DELETE",
                                          const std::string& path = "/nodes/*") {
    // Held every time, so a repeat of the request is caught as well until the fault is released.
    const int hold = server_.add_fault(
        {.method = method, .path = path, .times = ds::kAlways, .fault = ds::Fault::held()});
    // Shared, because the job may still be running when this function gives up waiting. For the
    // same reason the coroutine takes its arguments by value and captures nothing: captures would
    // die with the lambda.
    auto outcome = std::make_shared<engine::UploadOutcome>(CoreError::cancelled());
    auto started = start(
        [](std::shared_ptr<EngineShared> shared, store::QueueUploadRow r,
           std::shared_ptr<engine::UploadOutcome> out) -> boost::asio::awaitable<Result<void>> {
          *out = co_await run_delete(shared, r);
          co_return Result<void>{};
        }(shared_, row, outcome));
    // Only once the request is at the server has the job passed its earlier checks, so `meanwhile`
    // falls between those checks and the answer.
    const bool reached = eventually([&] { return server_.fault_hits(hold) >= 1; });
    EXPECT_TRUE(reached) << method << " " << path << " never reached the server";
    if (reached) meanwhile();
    // Released even when the request never came; a later one would otherwise hang in it.
    server_.release_fault(hold);
    if (!eventually([&] { return started->done.load(); })) {
      ADD_FAILURE() << "the delete never ended";
      return CoreError::cancelled();
    }
    return *outcome;
  }
  std::int64_t activity(store::ActivityKind kind) {
    return int_value(fmt::format("SELECT count(*) FROM transfer_activity WHERE kind = {}",
                                 static_cast<int>(kind)));
  }
};

class MoveJobTest : public NodeJobsTest {
 protected:
  void SetUp() override {
    NodeJobsTest::SetUp();
    sub_ = server_.create_folder(root_node_, "sub");
    // Only the item of sub is made, not its directory; a test that needs it on disk creates it.
    sub_item_ = add_item("sub", kRoot, true, sub_.id, 1);
    file_ = server_.create_file(root_node_, "a.txt", "content");
    item_ = add_item("a.txt", kRoot, false, file_.id, 1);
    std::ofstream(root_ / "Personal" / "a.txt") << "content";
  }
  // A folder `name` made by `by` at the top of the space, holding known.txt and Deep/b.txt.
  struct FolderWithDeepFile {
    // `deep` is the file Deep/b.txt, not the folder Deep.
    ds::NodeInfo folder, deep;
  };
  FolderWithDeepFile folder_made_elsewhere(const std::string& name, const ds::EditOptions& by) {
    const auto folder = server_.create_folder(root_node_, name, by);
    server_.create_file(folder.id, "known.txt", "known", by);
    const auto deep_folder = server_.create_folder(folder.id, "Deep", by);
    return {folder, server_.create_file(deep_folder.id, "b.txt", "known too", by)};
  }
  // The user renamed or moved the file locally.
  void place(const std::string& name, std::int64_t parent) {
    // Changes the item alone; a test that needs the file moved on disk does that itself. The name
    // stands between single quotes in the SQL, so it must not contain one.
    exec(fmt::format("UPDATE items SET name = '{}', parent_id = {} WHERE id = {}", name, parent,
                     item_));
  }

  // Copies from the time of creation: they do not follow later changes on the server.
  ds::NodeInfo sub_, file_;
  std::int64_t sub_item_ = 0, item_ = 0;
};

}  // namespace zimbrel::core::engine::testing
