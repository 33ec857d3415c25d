// Two processes on one home folder: this test runs the engine, a child opens the same
// connections read-side, and what the child asks for reaches the engine through `commands`.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <thread>

#include "api/commands.hpp"
#include "api/file_secret_store.hpp"
#include "child_process.hpp"
#include "core_api_test.hpp"
#include "engine/base/item_record.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "files/beneath.hpp"
#include "runtime/runtime.hpp"
#include "store/items.hpp"
#include "store/space_rows.hpp"
#include "wire/wire_forms.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;

constexpr std::string_view kAnswer = "answer ";

// A snapshot on one line, the side it was read from left out: what the two sides must agree on.
std::string shown(const core::events::StatusSnapshot& s) {
  return fmt::format("{} push={} pause={} up={} down={} items={} conflicts={} error={}",
                     core::events::fmt_engine_state(s.state), s.push, s.pause_reason, s.uploads,
                     s.downloads, s.items, s.conflicts, s.last_error.value_or("-"));
}

std::string hex(const core::Uuid& id) {
  std::string text = id.to_string();
  std::erase(text, '-');
  return text;
}

// The child, with the home folder and the connection id as its arguments: a client process on
// the same home. Reads one request a line from standard input and prints "answer {outcome}" for
// each, until its input ends.
TEST(CoreApiChild, DISABLED_ReadSideClient) {
  const auto args = child_args();
  ASSERT_EQ(args.size(), 2u);
  auto id = core::Uuid::parse(args[1]);
  ASSERT_TRUE(id);
  api::CoreConfig config;
  config.home = args[0];
  config.secret_store = std::make_shared<api::FileSecretStore>(config.home / "secrets");
  auto made = api::CoreApi::create(std::make_unique<common::Runtime>(), config);
  ASSERT_TRUE(made) << made.error().text();
  std::shared_ptr<api::CoreApi> client = *made;
  auto session = client->get_session(*id);
  ASSERT_TRUE(session) << session.error().text();
  const bool engine_here = (*session)->engine != nullptr;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::string outcome = "ok";
    core::Result<void> done;
    if (line == "side") {
      outcome = engine_here ? "engine" : "read-side";
    } else if (line == "sync-now") {
      done = api::send_command(**session, core::store::CommandKind::SyncNow);
    } else if (line == "pause") {
      done = client->set_paused(*id, true);
    } else if (line == "status") {
      auto status = client->get_status(*id);
      outcome = status ? shown(*status) : status.error().text();
    } else if (line.starts_with("hydrate ")) {
      done = client->hydrate_item(*id, std::stoll(line.substr(8)));
    } else {
      outcome = "unknown request";
    }
    if (!done) outcome = done.error().text();
    std::cout << kAnswer << outcome << std::endl;
  }
  client->shutdown_all_sessions();
}

class TwoProcessTest : public CoreApiTest {
 protected:
  void SetUp() override {
    CoreApiTest::SetUp();
    id_ = add_connection();
    const auto space = server_.space(user_.personal_space_id);
    ASSERT_TRUE(space);
    node_ = server_.create_file(space->root_node_id, "notes.txt", kContent, {.chunk_size = 7});
    auto space_id = core::Uuid::parse(space->id);
    auto root_node = core::Uuid::parse(space->root_node_id);
    ASSERT_TRUE(space_id && root_node);
    std::filesystem::create_directories(sync_root(id_) / "Personal");
    {
      auto db = core::store::open_state_db(connection_folder(id_) / "state.db", false);
      ASSERT_TRUE(db);
      core::store::Tx tx = (*db)->lock();
      ASSERT_TRUE(tx.connection().execute_batch(
          "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) VALUES (x'" +
          hex(*space_id) + "', 0, 'Personal', 1, x'" + hex(*root_node) + "', 'Personal')"));
      auto root = core::store::insert_item(tx.connection(),
                                           {.space_id = *space_id,
                                            .node_id = *root_node,
                                            .name = "Personal",
                                            .kind = core::store::ItemKind::Folder,
                                            .local_state = core::store::LocalState::Hydrated});
      ASSERT_TRUE(root) << root.error().text();
      auto item = core::store::insert_item(
          tx.connection(), {.space_id = *space_id,
                            .node_id = *core::Uuid::parse(node_.id),
                            .parent_id = *root,
                            .name = node_.name,
                            .kind = core::store::ItemKind::File,
                            .size = static_cast<std::int64_t>(node_.size_bytes),
                            .mtime = node_.modified_at,
                            .content_hash = *core::wire::parse_content_hash(*node_.content_hash),
                            .version_id = *core::Uuid::parse(*node_.current_version_id),
                            .local_state = core::store::LocalState::Placeholder});
      ASSERT_TRUE(item) << item.error().text();
      item_ = *item;
    }
    open_api();
    ASSERT_TRUE(session(id_)->engine);
    make_placeholder();
  }

  // The item's placeholder on disk, its stat recorded, as the engine leaves a new one.
  void make_placeholder() {
    core::engine::EngineShared& shared = *session(id_)->engine->shared;
    core::store::Tx tx = shared.db->lock();
    auto row = core::store::require_item(tx.connection(), item_);
    ASSERT_TRUE(row);
    auto space = core::store::load_space(tx.connection(), row->space_id);
    ASSERT_TRUE(space && *space);
    auto item = core::engine::item_record(shared, tx.connection(), *row, **space);
    ASSERT_TRUE(item) << item.error().text();
    ASSERT_TRUE(shared.adapter->materialize_item(*item));
    auto stat = core::files::stat_local_beneath(shared.sync_root, item->path);
    ASSERT_TRUE(stat);
    ASSERT_TRUE(core::store::set_item_local_file(
        tx.connection(), item_, static_cast<std::int64_t>(*stat->file_id),
        static_cast<std::int64_t>(stat->size), stat->mtime));
  }

  ChildProcess client() {
    return ChildProcess::disabled_test("CoreApiChild.DISABLED_ReadSideClient",
                                       {home_.native(), id_.to_string()});
  }

  // The child's answer to `request`, its other output skipped.
  static std::string ask(ChildProcess& child, std::string_view request) {
    EXPECT_TRUE(child.write(std::string(request) + "\n"));
    while (auto line = child.read_line()) {
      if (line->starts_with(kAnswer)) return line->substr(kAnswer.size());
    }
    return "(no answer)";
  }

  // Moves the engine's clock on a tick at a time until `ready` holds; false when it never does
  // within the failure bound.
  bool ticks_until(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + kEngineBound;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > until) return false;
      engine_clock_->advance(std::chrono::seconds(2));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string file_content() {
    std::ifstream in(sync_root(id_) / "Personal" / "notes.txt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  static constexpr std::string_view kContent = "the notes of the meeting, in full";
  core::ConnectionId id_;
  drive_server::NodeInfo node_;
  std::int64_t item_ = 0;
};

TEST_F(TwoProcessTest, AReadSideClientReachesTheEngineThroughCommands) {
  ChildProcess child = client();
  ASSERT_TRUE(child.started());
  EXPECT_EQ(ask(child, "side"), "read-side");

  EXPECT_EQ(ask(child, "hydrate " + std::to_string(item_)), "ok");
  EXPECT_TRUE(ticks_until([&] { return file_content() == kContent; })) << file_content();

  const std::size_t passes = actions_->count("full_pass scan");
  EXPECT_EQ(ask(child, "sync-now"), "ok");
  EXPECT_TRUE(ticks_until([&] { return actions_->count("full_pass scan") > passes; }));

  EXPECT_EQ(ask(child, "pause"), "ok");
  EXPECT_TRUE(ticks_until([&] {
    auto status = api_->get_status(id_);
    return status && status->state == core::events::EngineState::Paused;
  }));
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM commands"), 0);

  child.close_input();
  EXPECT_TRUE(exited_with(child.wait(), 0));
}

// What the daemon's engine knows and the database does not (its current error, offline, push,
// a transfer at work) reaches another process's status: both say the same. A download parked
// after a full disk waits for a later time, so neither calls it syncing.
TEST_F(TwoProcessTest, AReadSideStatusAgreesWithTheEnginesOwn) {
  ChildProcess child = client();
  ASSERT_TRUE(child.started());
  EXPECT_EQ(ask(child, "side"), "read-side");
  core::engine::TransferWake& wake = *session(id_)->engine->wake;
  const std::string full_disk = "i/o: No space left on device (os error 28)";
  int held = -1;
  struct Case {
    const char* name;
    std::function<void()> make;
    core::events::EngineState state;
  } cases[] = {
      {"idle with push on", [&] { wake.push_connected.store(true); },
       core::events::EngineState::Idle},
      {"a server error",
       [&] {
         wake.push_connected.store(false);
         core::engine::set_last_error(wake, "server: UNAVAILABLE: down for maintenance");
       },
       core::events::EngineState::Error},
      {"offline",
       [&] {
         core::engine::set_last_error(wake, std::nullopt);
         wake.offline.store(true);
       },
       core::events::EngineState::Offline},
      {"a download parked by a full disk",
       [&] {
         core::engine::clear_offline(wake);
         core::engine::set_last_error(wake, full_disk);
         write(id_, fmt::format("INSERT INTO queue_download (item_id, priority, attempts, "
                                "not_before, last_error) SELECT parent_id, 1, 1, 9000000000000000, "
                                "'{}' FROM items WHERE id = {}",
                                full_disk, item_));
       },
       core::events::EngineState::Error},
      // Beside the parked row a download runs (its requests held): the engine is busy.
      {"a transfer at work beside it",
       [&] {
         held = server_.add_fault(
             {.times = drive_server::kAlways, .fault = drive_server::Fault::held()});
         write(id_,
               fmt::format("INSERT INTO queue_download (item_id, priority) VALUES ({}, 1)", item_));
         ASSERT_TRUE(ticks_until([&] { return wake.downloading.load(); }));
       },
       core::events::EngineState::Syncing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    std::string engine_side;
    std::optional<core::events::EngineState> engine_state;
    // The engine's own state first: while the work a tick started runs, both sides say Syncing
    // alike, and agreeing then says nothing of the case.
    EXPECT_TRUE(ticks_until([&] {
      auto status = api_->get_status(id_);
      engine_side = status ? shown(*status) : status.error().text();
      engine_state = status ? std::optional(status->state) : std::nullopt;
      return engine_state == c.state && ask(child, "status") == engine_side;
    })) << "engine: "
        << engine_side << "\nother: " << ask(child, "status");
    EXPECT_EQ(engine_state, c.state) << engine_side;
  }

  // The engine stops with its process: nothing live it told is left (no push, no transfer at
  // work); the download parked by the full disk still waits and says why.
  server_.remove_fault(held);
  api_->shutdown_all_sessions();
  const std::string after = ask(child, "status");
  EXPECT_TRUE(after.starts_with("Error push=false ")) << after;
  EXPECT_TRUE(after.ends_with(fmt::format(" error={}", full_disk))) << after;
  child.close_input();
  EXPECT_TRUE(exited_with(child.wait(), 0));
}

// Freeing runs here, with the engine: the hydrated file goes back to a placeholder and the
// client hears of it.
TEST_F(TwoProcessTest, FreeingASyncedFileHereLeavesAPlaceholder) {
  ASSERT_TRUE(api_->hydrate_item(id_, item_));
  ASSERT_TRUE(ticks_until([&] { return file_content() == kContent; })) << file_content();
  ASSERT_TRUE(
      ticks_until([&] { return int_value(id_, "SELECT count(*) FROM queue_download") == 0; }));
  const std::size_t changed_before = sink_->of<sink_events::ItemChanged>().size();

  auto freed = api_->free_item(id_, item_);
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(int_value(id_, "SELECT local_state FROM items WHERE id = " + std::to_string(item_)), 0);
  EXPECT_NE(file_content(), kContent);
  EXPECT_GT(sink_->of<sink_events::ItemChanged>().size(), changed_before);

  // A placeholder has nothing left to free.
  auto again = api_->free_item(id_, item_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), core::CoreError::Kind::InvalidInput);
}

}  // namespace
}  // namespace zimbrel::testing
