// Pause, mode, exclusions and pins: written first, then announced to the engine wherever it runs.
#include <gtest/gtest.h>

#include "core_api_test.hpp"
#include "engine/engine.hpp"
#include "engine_test.hpp"
#include "recording_folder_adapter.hpp"
#include "scheduler/scheduler.hpp"

namespace zimbrel::testing {
namespace {

namespace api = core::api;
using core::CoreError;
using core::policy::ExclusionSet;

constexpr std::string_view kCommands = "SELECT count(*) FROM commands";
// "none" means that the generation was never written, which a stored "0" would not show.
constexpr std::string_view kGeneration =
    "SELECT coalesce((SELECT value FROM settings WHERE key = 'exclusions.folder_generation'), "
    "'none')";
// Kind 1 is a pattern and kind 2 a folder. The inner query sorts by id so that the text follows
// the order in which the entries were stored, as in "1:*.bak|2:Photos".
constexpr std::string_view kRows =
    "SELECT coalesce(group_concat(kind || ':' || value, '|'), '') FROM "
    "(SELECT kind, value FROM exclusions ORDER BY id)";

// Adds a bare connection without spaces or items; tests that need them write their own before
// opening a session.
class SettingsTest : public CoreApiTest {
 protected:
  void SetUp() override {
    CoreApiTest::SetUp();
    id_ = add_connection();
  }
  core::ConnectionId id_;
};

// A refused set must leave the stored entries, the maximum size and the command table as they
// were; an accepted one adds exactly one command.
TEST_F(SettingsTest, EntriesAreCheckedBeforeAnythingChanges) {
  const std::string at_limit(1024, 'x');
  std::vector<std::string> many(1024, "p");
  for (std::size_t i = 0; i < many.size(); ++i) many[i] += std::to_string(i);
  struct Case {
    const char* name;
    ExclusionSet set;
    std::string error;  // empty: accepted
  };
  const std::string count_text = "at most 1024 exclusion entries";
  const std::string size_text = "exclusion entries must be 1..=1024 bytes";
  // Leaves 1023 patterns, so that two folders bring the total to 1025. The limit holds for
  // patterns and folders together, not for each list.
  std::vector<std::string> too_many = many;
  too_many.pop_back();
  // Sizes are in bytes, with 1024 still accepted. Entries are trimmed before the check, so one
  // made of blanks counts as empty, and the blanks include Unicode ones such as the ideographic
  // space. One bad entry refuses the whole set, as the case with "ok" in front shows.
  const Case cases[] = {
      {"1024 in all", {.patterns = many}, ""},
      {"1025 in all", {.patterns = too_many, .folders = {"a", "b"}}, count_text},
      {"1024 bytes", {.patterns = {at_limit}}, ""},
      {"1025 bytes", {.folders = {at_limit + "y"}}, size_text},
      {"blanks only", {.patterns = {" \t "}}, size_text},
      {"Unicode blanks only", {.folders = {"\u3000\u00a0\u2028"}}, size_text},
      {"empty", {.patterns = {"ok", ""}}, size_text},
  };
  open_observer();
  // A known starting point with a value in all three parts, so that a partial write by a refused
  // call would show.
  ASSERT_TRUE(api_->set_exclusions(id_, {.max_size = 7, .patterns = {"old"}, .folders = {"Old"}}));
  const std::string before = text_value(id_, kRows);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since accepted cases and the resets after them add rows of their
    // own.
    const std::int64_t commands = int_value(id_, kCommands);
    auto done = api_->set_exclusions(id_, c.set);
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().text();
      EXPECT_EQ(int_value(id_, kCommands), commands + 1);
      // Puts the starting entries back, so the refused cases that follow can still be compared
      // with the saved text.
      ASSERT_TRUE(
          api_->set_exclusions(id_, {.max_size = 7, .patterns = {"old"}, .folders = {"Old"}}));
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), CoreError::Kind::InvalidInput);
    EXPECT_EQ(done.error().text(), CoreError::invalid_input(c.error).text());
    EXPECT_EQ(text_value(id_, kRows), before);
    EXPECT_EQ(int_value(id_, kCommands), commands);
    EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'exclusions.max_size'"), "7");
  }
}

// Patterns lose the blanks at their ends, a no-break space included. Folders lose slashes as well:
// "a/b//" is stored as "a/b", with the inner slash kept. " /" passes the size check as a lone
// slash and is then stored as an empty folder entry, unlike an entry of blanks, which is refused.
TEST_F(SettingsTest, EntriesAreStoredTrimmed) {
  open_observer();
  ASSERT_TRUE(api_->set_exclusions(
      id_, {.patterns = {"  *.bak\u00a0", "*.tmp"}, .folders = {"/Photos/", " /", "a/b//"}}));
  EXPECT_EQ(text_value(id_, kRows), "1:*.bak|1:*.tmp|2:Photos|2:|2:a/b");
  auto back = api_->get_exclusions(id_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->patterns, (std::vector<std::string>{"*.bak", "*.tmp"}));
  EXPECT_EQ(back->folders, (std::vector<std::string>{"Photos", "", "a/b"}));
  EXPECT_EQ(back->max_size, std::nullopt);
}

// The stored list is compared with the new one after trimming and in order. "/A" and "B/ " equal
// "A" and "B" and leave the generation at 1, while swapping the two moves it to 2. Emptying the
// list is a change too, but emptying it again is not.
TEST_F(SettingsTest, TheFolderGenerationMovesOnlyWithTheFolderList) {
  struct Step {
    const char* name;
    ExclusionSet set;
    const char* generation;
  };
  // The steps build on one another, because each set is compared with what the step before it
  // stored. They cannot be reordered or run alone.
  const Step steps[] = {
      {"first folders", {.folders = {"A", "B"}}, "1"},
      {"the same folders", {.folders = {"A", "B"}}, "1"},
      {"the same after trimming", {.folders = {"/A", "B/ "}}, "1"},
      {"patterns and size only", {.max_size = 5, .patterns = {"*.x"}, .folders = {"A", "B"}}, "1"},
      {"reordered", {.folders = {"B", "A"}}, "2"},
      {"one more", {.folders = {"B", "A", "C"}}, "3"},
      {"none", {}, "4"},
      {"none again", {.patterns = {"*.y"}}, "4"},
  };
  open_observer();
  EXPECT_EQ(text_value(id_, kGeneration), "none");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    auto done = api_->set_exclusions(id_, step.set);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(text_value(id_, kGeneration), step.generation);
  }
}

TEST_F(SettingsTest, AnExhaustedGenerationRollsTheChangeBack) {
  open_observer();
  ASSERT_TRUE(api_->set_exclusions(id_, {.max_size = 3, .folders = {"A"}}));
  // The largest signed 64-bit number, which leaves no next generation to move to.
  write(id_,
        "UPDATE settings SET value = '9223372036854775807' "
        "WHERE key = 'exclusions.folder_generation'");
  const std::int64_t commands = int_value(id_, kCommands);
  // This set also has no maximum size, so a change kept in part would have removed the stored 3.
  // The value, the folder row and the command count must all be as before.
  auto done = api_->set_exclusions(id_, {.folders = {"B"}});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(),
            CoreError::invalid_input("folder selection generation exhausted").text());
  EXPECT_EQ(text_value(id_, kRows), "2:A");
  EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'exclusions.max_size'"), "3");
  EXPECT_EQ(int_value(id_, kCommands), commands);
  // Patterns alone still change: the folder list is the same.
  EXPECT_TRUE(api_->set_exclusions(id_, {.patterns = {"*.z"}, .folders = {"A"}}));
}

TEST_F(SettingsTest, WithoutAMaximumSizeTheSettingIsRemoved) {
  open_observer();
  ASSERT_TRUE(api_->set_exclusions(id_, {.max_size = 1000}));
  EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'exclusions.max_size'"),
            "1000");
  ASSERT_TRUE(api_->set_exclusions(id_, {}));
  // Counting the rows tells a removed setting from one left behind with an empty value.
  EXPECT_EQ(int_value(id_, "SELECT count(*) FROM settings WHERE key = 'exclusions.max_size'"), 0);
}

// With the engine in another process, a change is written to the database and announced by a
// Reload row, kind 2, without an argument. What changed is not in the row, so the engine has to
// read the settings again.
TEST_F(SettingsTest, ReadSideChangesReachTheEngineThroughReloadRows) {
  write(id_,
        "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
        "VALUES (x'01010101010101010101010101010101', 0, 'Mine', 1, "
        "x'02020202020202020202020202020202', 'Mine');"
        "INSERT INTO items (id, space_id, name, kind) VALUES (5, "
        "x'01010101010101010101010101010101', 'f', 1);");
  open_observer();
  ASSERT_TRUE(api_->set_paused(id_, true));
  // Setting the same value again still sends a command. Two pauses, the mode and the pin therefore
  // make the four rows expected below.
  ASSERT_TRUE(api_->set_paused(id_, true));
  EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'paused'"), "1");
  ASSERT_TRUE(api_->set_mode(id_, true));
  EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'mode'"), "save_space");
  auto pinned = api_->set_pin(id_, 5, core::store::Pin::OnlineOnly);
  ASSERT_TRUE(pinned) << pinned.error().text();
  EXPECT_EQ(int_value(id_, "SELECT pin FROM items WHERE id = 5"), 2);
  EXPECT_EQ(text_value(id_, "SELECT group_concat(kind || ':' || coalesce(arg, '-')) FROM commands"),
            "2:-,2:-,2:-,2:-");

  // No engine runs here to ask, so the paused state has to come from the stored setting.
  auto status = api_->get_status(id_);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, core::events::EngineState::Paused);
  auto listed = api_->list_connections();
  ASSERT_EQ(listed.size(), 1u);
  // The session's record keeps the mode it was opened with; the list takes the stored setting over
  // it.
  EXPECT_EQ(session(id_)->record.mode, core::SyncMode::AllLocal);
  EXPECT_EQ(listed[0].mode, core::SyncMode::SaveSpace);
}

// The item is looked for before anything is announced, so a failed pin does not wake the engine
// for nothing.
TEST_F(SettingsTest, PinningAMissingItemWritesAndSendsNothing) {
  open_observer();
  auto done = api_->set_pin(id_, 42, core::store::Pin::AlwaysLocal);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), CoreError::not_found("item 42").text());
  EXPECT_EQ(int_value(id_, kCommands), 0);
}

TEST_F(SettingsTest, MissingAndClosedSessionsAreRefused) {
  open_observer();
  const core::ConnectionId absent = connection_id_of(0x03);
  EXPECT_EQ(api_->set_paused(absent, true).error().kind(), CoreError::Kind::NotFound);
  session(id_)->close();
  EXPECT_EQ(api_->get_exclusions(id_).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->set_exclusions(id_, {}).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->set_paused(id_, true).error().kind(), CoreError::Kind::FileInUse);
  EXPECT_EQ(api_->set_mode(id_, true).error().kind(), CoreError::Kind::FileInUse);
  // This connection has no item 1, yet the answer is FileInUse and not NotFound: the closed
  // session is noticed before the item is looked up.
  EXPECT_EQ(api_->set_pin(id_, 1, core::store::Pin::Inherit).error().kind(),
            CoreError::Kind::FileInUse);
  EXPECT_EQ(int_value(id_, kCommands), 0);
}

// Opens adapters that record their calls.
class RecordingAdapterFactory final : public core::local::FolderAdapterFactory {
 public:
  // Hands out the same adapter on every call, whatever the connection, so a test can read the
  // recorded calls through the factory it keeps.
  core::Result<std::shared_ptr<core::local::FolderAdapter>> open_adapter(
      const core::store::ConnectionRecord&) override {
    return adapter;
  }
  std::shared_ptr<RecordingFolderAdapter> adapter = std::make_shared<RecordingFolderAdapter>();
};

// Repeats the settings calls with the engine in this process, where changes reach the scheduler,
// the adapter and the in-memory queue directly.
class EngineSettingsTest : public SettingsTest {
 protected:
  void SetUp() override {
    SettingsTest::SetUp();
    // File 5 lies in the root folder of a known space. Item 6 names a space that has no row, which
    // gives the last test an item whose space cannot be found.
    write(id_,
          "INSERT INTO spaces (id, kind, name, permission, root_node_id, local_dir) "
          "VALUES (x'01010101010101010101010101010101', 0, 'Mine', 1, "
          "x'02020202020202020202020202020202', 'Mine');"
          "INSERT INTO items (id, space_id, name, kind) VALUES (1, "
          "x'01010101010101010101010101010101', 'Mine', 0);"
          "INSERT INTO items (id, space_id, parent_id, name, kind, size) "
          "VALUES (5, x'01010101010101010101010101010101', 1, 'f', 1, 3);"
          "INSERT INTO items (id, space_id, name, kind) VALUES (6, "
          "x'99999999999999999999999999999999', 'lost', 1);");
    api::CoreConfig recorded = config();
    // Has to be in the configuration before open_api(), since the engine is started there.
    recorded.adapter_factory = factory_;
    open_api(recorded, seams());
    ASSERT_TRUE(session(id_)->engine);
    // Waits for the first scan and then for an empty queue, so that the tests' checks for pending
    // commands do not count the engine's own start.
    ASSERT_TRUE(actions_->wait_for("full_pass scan"));
    ASSERT_TRUE(eventually([&] { return wake().pending_commands.load() == 0; }));
  }
  core::engine::TransferWake& wake() { return *session(id_)->engine->wake; }
  core::scheduler::Scheduler& scheduler() { return *session(id_)->engine->shared->scheduler; }

  std::shared_ptr<RecordingAdapterFactory> factory_ = std::make_shared<RecordingAdapterFactory>();
};

// The scheduler is told directly, so neither the queue nor the table sees a command. Pausing twice
// changes nothing further.
TEST_F(EngineSettingsTest, PausingSetsTheSchedulersBitWithoutACommand) {
  ASSERT_TRUE(api_->set_paused(id_, true));
  ASSERT_TRUE(api_->set_paused(id_, true));
  // Masks out the setting's own bit, so the check does not depend on the rest of the value.
  EXPECT_NE(scheduler().paused.load() & core::scheduler::kPausedBySetting, 0);
  EXPECT_EQ(wake().pending_commands.load(), 0u);
  EXPECT_EQ(int_value(id_, kCommands), 0);
  auto status = api_->get_status(id_);
  ASSERT_TRUE(status);
  // A pause made by the setting carries no reason: it stays 0 although the state is Paused.
  EXPECT_EQ(status->pause_reason, 0);
  EXPECT_EQ(status->state, core::events::EngineState::Paused);
}

TEST_F(EngineSettingsTest, ResumingMakesBackedOffTransfersDue) {
  // Pausing first keeps the download worker from acting on the row before the test resumes.
  ASSERT_TRUE(api_->set_paused(id_, true));
  // The time lies far beyond any the test could wait for, so the row can become due only through
  // resuming.
  write(id_,
        "INSERT INTO queue_download (item_id, priority, not_before) "
        "VALUES (5, 1, 9000000000000000)");
  ASSERT_TRUE(api_->set_paused(id_, false));
  EXPECT_EQ(scheduler().paused.load() & core::scheduler::kPausedBySetting, 0);
  EXPECT_EQ(text_value(id_, "SELECT value FROM settings WHERE key = 'paused'"), "0");
  // Due at once: the download worker takes it (and may defer it again from now on).
  EXPECT_TRUE(eventually([&] {
    // An empty queue also passes: max gives NULL without rows, and coalesce makes it 0. That
    // covers a worker that has already finished with the row.
    return int_value(id_, "SELECT coalesce(max(not_before), 0) FROM queue_download") <
           9000000000000000;
  }));
  EXPECT_EQ(int_value(id_, kCommands), 0);
}

TEST_F(EngineSettingsTest, APinReachesTheAdapterAsTheEffectivePinThenTheEngine) {
  // Drops the calls recorded while the engine started, so that exactly one is expected below.
  factory_->adapter->clear();
  ASSERT_TRUE(api_->set_pin(id_, 5, core::store::Pin::OnlineOnly));
  EXPECT_EQ(int_value(id_, "SELECT pin FROM items WHERE id = 5"), 2);
  // The call has been recorded by the time set_pin returns, so no waiting is needed; the engine's
  // policy pass runs later and has to be waited for.
  const auto calls = factory_->adapter->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, "pin_changed_item");
  EXPECT_EQ(calls[0].path, "Mine/f");
  EXPECT_EQ(calls[0].detail, "2");
  EXPECT_TRUE(actions_->wait_for("reload_policy_pass"));

  // Inherit shows the effective pin: AlwaysLocal by default.
  ASSERT_TRUE(api_->set_pin(id_, 5, core::store::Pin::Inherit));
  // The adapter is given the resolved pin: Inherit is what was asked for, but with no pin on the
  // folder above the mode decides, and "1" is AlwaysLocal.
  EXPECT_EQ(factory_->adapter->calls().back().detail, "1");
}

// A missing space is no reason to fail: the pin is stored and the call succeeds, but the adapter
// is left out.
TEST_F(EngineSettingsTest, AnItemWithoutItsSpaceIsPinnedWithoutTheAdapter) {
  factory_->adapter->clear();
  ASSERT_TRUE(api_->set_pin(id_, 6, core::store::Pin::AlwaysLocal));
  EXPECT_EQ(int_value(id_, "SELECT pin FROM items WHERE id = 6"), 1);
  EXPECT_TRUE(factory_->adapter->calls().empty());
}

}  // namespace
}  // namespace zimbrel::testing
